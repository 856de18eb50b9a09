/*
 * Checks the agent rows, the run notes, an agent's settings in a room and the provider statements
 * against a store filled by hand. The fixture gives this person an identity, an account key and
 * one known contact; each test then adds the rooms, records and setups it needs. Expected rows are
 * mostly compared as JSON, so a changed field or order shows up in the text. No relay is involved:
 * ready lists and statements are written straight into the store.
 */
#include "app/commands/room_agents.h"

#include <gtest/gtest.h>

#include "app/agents/provider_statements.h"
#include "app/commands/room_settings.h"
#include "app/rows/test_store.h"
#include "core/agent/records.h"
#include "core/agent/tested_paths.h"
#include "core/store/identity.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

using rows::testing::kBo;
using rows::testing::kCy;
using rows::testing::kMe;

// The ids must parse as agent ids, because the rows are found by parsing member identities built
// from them.
const std::string kScout = "0a0a0a0a0a0a";
const std::string kBoAgent = "0b0b0b0b0b0b";

// Builds the identity of one agent on one computer, person/agent.ID.device. Calls that differ only
// in the device stand for the same agent on several computers.
std::string agent_of(const std::string& person, const std::string& agent, std::string_view device) {
  return person + "/agent." + agent + "." + std::string(device);
}

class RoomAgentRows : public rows::testing::RowsStoreTest {
 protected:
  // The identity has to exist before any row is built, since room_agent_rows ends early without
  // one. Bo gets a nickname here; Cy gets none, which a later test relies on.
  void SetUp() override {
    RowsStoreTest::SetUp();
    identity(kMe + "/desk");
    ASSERT_TRUE(core::store::make_account_key(store()));  // synced settings are signed
    person(kBo, "bo.001");
  }
  // For agent records, which are shared between a person's computers. The value must be valid
  // JSON, as the parse result is used unchecked.
  void put_synced(std::string_view name, std::string_view value) {
    auto done = core::store::put_setting(store(), name, *json::parse(value));
    ASSERT_TRUE(done) << done.error().message();
  }
  // For what belongs to this computer alone, such as an agent's setup and its providers.
  void put_local(std::string_view name, std::string_view value) {
    auto done = core::store::put_local_setting(store(), name, *json::parse(value));
    ASSERT_TRUE(done) << done.error().message();
  }
  // Writes the row directly, with `outside` off and a fixed time, so a test controls just the
  // provider and the model.
  void stated(std::string_view room, const std::string& identity, std::string_view provider,
              std::optional<std::string> model) {
    run("INSERT INTO agent_providers (room, identity, provider, model, outside, at) VALUES (?1, ?2, ?3, ?4, "
        "0, 1)",
        {room, identity, provider, model});
  }
  // A failed read is reported and gives an empty list, so the caller's size check fails without
  // reading a missing value. Callers that index the rows must check the size first.
  std::vector<rows::RoomAgentView> rows_of(std::string_view room,
                                           const std::vector<std::string>& published = {}) {
    auto got = room_agent_rows(store(), room, published);
    EXPECT_TRUE(got) << got.error();
    return got ? *got : std::vector<rows::RoomAgentView>{};
  }
  std::string rows_text(std::string_view room, const std::vector<std::string>& published = {}) {
    return rows::to_json(rows_of(room, published));
  }
};

TEST_F(RoomAgentRows, OwnAndOthersAgentsOneRowEachWithWarningsProvidersAndRights) {
  // Five members make two rows: the device entries of both people are skipped, and Scout's two
  // computers count as one agent.
  const std::vector<std::string> members = {kMe + "/desk", kBo + "/desk", agent_of(kMe, kScout, "desk"),
                                            agent_of(kMe, kScout, "laptop"), agent_of(kBo, kBoAgent, "desk")};
  room("garden", owned_by(kMe), members);
  put_synced("agent." + kScout,
             R"({"name":"Scout","rooms":{"garden":{"label":"gardener","reacts":"every","answers":"own"}}})");
  // The personal instructions, the skill and the tools make up the reach sentence, and "delete" on
  // the second tool brings the "tools" warning. No passed Test is recorded, so "untested" is
  // expected too.
  put_local(
      "agent_setup." + kScout,
      R"({"globalClaudeMd":true,"skills":["/s"],"tools":[{"name":"a","command":"a","allowed":["read"]},)"
      R"({"name":"b","command":"b","allowed":["list","delete"]}]})");
  // Lists only Scout, so Bo's agent must show that it cannot answer now.
  ASSERT_TRUE(core::store::set_ready_agents(store(), "garden", {kMe + "/" + kScout}, 1));
  // A blank model counts as none, and two statements naming the same provider come out as the
  // single word "Anthropic".
  stated("garden", agent_of(kMe, kScout, "desk"), "anthropic", " ");
  stated("garden", agent_of(kMe, kScout, "laptop"), "anthropic", std::nullopt);

  const std::string reach =
      "others here can reach your personal instructions, a skill and tools through this agent";
  // The order matters, since the JSON text is compared: "untested" leads, and the setup's own
  // warnings follow in the order they are made.
  const std::vector<core::agent::SetupWarning> warnings = {
      {"untested", "this agent needs a Test on this computer; until then it answers nothing"},
      {"private", reach},
      {"own", "this agent posts on its own, without your review"},
      {"every", "this agent answers every new message"},
      {"tools", "a tool this agent may use can do more than read"}};
  // This person owns the room, so Bo's agent may be removed. It carries no warnings and no missing
  // keys, which are worked out for own agents only.
  const rows::RoomAgentView bo_row{
      kBoAgent, "Bot bo.001", false, true, std::nullopt, {}, false, "provider not stated yet", false};
  rows::RoomAgentView scout{kScout, "Scout · gardener", true, true, reach, warnings,
                            true,   "Anthropic",        false};

  // "Bot " sorts before "S"; two identities of Scout make one row.
  EXPECT_EQ(rows_text("garden"), rows::to_json(std::vector{bo_row, scout}));
  // A published identity missing from the room; one that is a member or another agent's counts nothing.
  scout.missing_keys = true;
  // Scout on desk is a member but Scout on attic is not, and one absent identity is enough to set
  // the flag.
  EXPECT_EQ(rows_text("garden", {agent_of(kMe, kScout, "desk"), agent_of(kMe, kScout, "attic")}),
            rows::to_json(std::vector{bo_row, scout}));
  scout.missing_keys = false;
  // The attic identity now belongs to a different agent id, so it must not count against Scout.
  EXPECT_EQ(rows_text("garden", {agent_of(kMe, kScout, "desk"), agent_of(kMe, kBoAgent, "attic")}),
            rows::to_json(std::vector{bo_row, scout}));
}

// Ready on the relay is not ready here: only the setup that passed its Test
// here answers, so any other says that it needs one.
TEST_F(RoomAgentRows, AnOwnAgentNotTestedHereSaysSo) {
  room("garden", owned_by(kMe), {kMe + "/desk", agent_of(kMe, kScout, "desk")});
  put_synced("agent." + kScout, R"({"name":"Scout","rooms":{"garden":{}}})");
  // Stays in place for every case below, so can_answer_now remains true while the local warning
  // comes and goes.
  ASSERT_TRUE(core::store::set_ready_agents(store(), "garden", {kMe + "/" + kScout}, 1));
  core::agent::AgentSetup setup;
  setup.model = "m";
  setup.folders = {{"/srv/docs", false}};
  const core::agent::PathTargets at_test = {{"/srv/docs", "/srv/docs"}};
  // Records where the folder led when the Test passed. Each case then says where it leads today,
  // and a difference must bring the warning back.
  ASSERT_TRUE(core::agent::save_tested_paths(store(), kScout, at_test));
  struct Row {
    const char* name;
    std::optional<std::string> passed;
    core::agent::PathTargets today;
    bool untested;
  };
  // The fingerprint is taken before test_passed is filled in. The "tested as it is" case holds
  // only because that field does not change the fingerprint.
  const Row table[] = {
      {"never tested", std::nullopt, at_test, true},
      {"tested as it is", core::agent::agent_setup_fingerprint(setup), at_test, false},
      {"changed after its Test", std::string("0a1b2c"), at_test, true},
      {"its folder leads elsewhere",
       core::agent::agent_setup_fingerprint(setup),
       {{"/srv/docs", "/home/me/secret"}},
       true},
      {"its folder is gone",
       core::agent::agent_setup_fingerprint(setup),
       {{"/srv/docs", std::nullopt}},
       true},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    setup.test_passed = row.passed;
    std::string text;
    core::agent::append_json(text, setup);
    put_local("agent_setup." + kScout, text);
    // The fourth argument gives today's folder targets by agent id, in place of looking at a real
    // disk.
    auto rows = room_agent_rows(store(), "garden", {}, {{kScout, row.today}});
    ASSERT_TRUE(rows) << rows.error();
    const auto& got = *rows;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].can_answer_now);
    // Looks at the first warning only, so the test also fails if "untested" is present but stands
    // further back.
    EXPECT_EQ(!got[0].warnings.empty() && got[0].warnings[0].code == "untested", row.untested);
  }
}

// A failure is the agent's, told in each room of its owner's; a run going on
// shows only in its own room; another person's agent has no notes here.
TEST(RoomAgentRunNotes, FailuresInEveryRoomARunInItsOwn) {
  // One note carries both a failure and a run in garden, and is filed under both agent ids. Only
  // the owner flag can then keep it off the second row.
  AgentRunNote note;
  note.failed = "test Scout again on this computer";
  note.running_since = 1'000'000;
  note.running_room = "garden";
  const std::map<std::string, AgentRunNote> notes = {{kScout, note}, {kBoAgent, note}};
  rows::RoomAgentView mine;
  mine.id = kScout;
  mine.name = "Scout";
  mine.owner = true;
  rows::RoomAgentView theirs;
  theirs.id = kBoAgent;
  theirs.name = "Bot Bo";
  for (const char* room : {"garden", "patch"}) {
    SCOPED_TRACE(room);
    std::vector<rows::RoomAgentView> rows = {mine, theirs};
    add_run_notes(rows, room, notes);
    EXPECT_EQ(rows[0].run_failed, "Scout could not answer: test Scout again on this computer");
    // In patch the failure is still shown, but the running mark must be absent.
    EXPECT_EQ(rows[0].still_answering_at.has_value(), std::string_view(room) == "garden");
    EXPECT_EQ(rows[1], theirs);
  }
}

// Cy's agent is used so that the caller never owns it, which leaves the caller's role as the only
// thing that differs between the cases.
TEST_F(RoomAgentRows, RemoveRightOfAnotherPersonsAgentFollowsTheCallersRole) {
  const std::vector<std::string> members = {kMe + "/desk", kBo + "/desk", kCy + "/desk",
                                            agent_of(kCy, kBoAgent, "desk")};
  struct Case {
    const char* name;
    core::store::RoomRoles roles;
    bool can_remove;
  };
  const Case cases[] = {
      {"owner", owned_by(kMe), true},
      {"admin", owned_by(kBo, {kMe}), true},
      {"member", owned_by(kBo), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives each case a room of its own, room0 to room2, so the roles of one cannot leak into the
    // next.
    const std::string id = "room" + std::to_string(n++);
    room(id, c.roles, members);
    auto got = rows_of(id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0].owner);
    EXPECT_EQ(got[0].can_remove, c.can_remove);
    // Cy has no stored nickname, so the fallback name is used and the row is still listed.
    EXPECT_EQ(got[0].name, "Bot unknown person");
  }
}

// With no agent record the name falls back to "my agent". The setup does open personal
// instructions, but nobody else is in the room, so no reach is reported. The missing record also
// keeps "untested" away, hence no warnings at all.
TEST_F(RoomAgentRows, OwnAgentAloneWithoutRecordIsMyAgentWithoutReach) {
  room("den", owned_by(kMe), {kMe + "/desk", agent_of(kMe, kScout, "desk")});
  put_local("agent_setup." + kScout, R"({"globalClaudeMd":true})");
  auto got = rows_of("den");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "my agent");
  EXPECT_EQ(got[0].private_reason, std::nullopt);
  EXPECT_TRUE(got[0].warnings.empty());

  // A room whose roles are not stored fails, whatever its members.
  room("unread", std::nullopt, {agent_of(kMe, kScout, "desk")});
  // The roles are read before the members, so their absence ends the call even though the room has
  // an agent to list.
  auto unread = room_agent_rows(store(), "unread", {});
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "this room's roles are not known yet; sync the room first");
}

TEST_F(RoomAgentRows, SettingsJoinTheEntryWithTheRoomsRulesInOrder) {
  // Sets all three agent rules at once, so the expected sentences also fix their order: refusal,
  // ceiling, files.
  core::store::RoomRoles ruled = owned_by(kBo);
  ruled.no_agents = {kMe};
  ruled.agent_ceiling = 10;
  ruled.agent_files = core::records::AgentFiles::Never;
  room("ruled", ruled, {kMe + "/desk", kBo + "/desk"});
  room("plain", owned_by(kMe), {kMe + "/desk"});
  room("chat", private_chat(kMe, kBo), {kMe + "/desk", kBo + "/desk"});
  // Passed straight to room_agent_settings and never stored. Only "ruled" has an entry, so the
  // other two rooms show the defaults.
  core::agent::AgentRecord record;
  record.id = kScout;
  record.name = "Scout";
  record.rooms["ruled"].answers = core::agent::Answers::Own;
  record.rooms["ruled"].reacts = core::agent::Reacts::Anyone;
  record.rooms["ruled"].files = false;

  struct Case {
    const char* room;
    rows::AgentInRoomSettings want;
  };
  const Case cases[] = {
      {"ruled",
       {core::agent::Reacts::Anyone,
        core::agent::Answers::Own,
        false,
        {"this room does not allow agents from you",
         "this room allows all agents together at most 10 a minute", "this room allows no files from agents"},
        {{"own", "this agent posts on its own, without your review"},
         {"anyone", "this agent answers when anyone mentions it"}}}},
      // No entry: the default entry, and only the files sentence.
      {"plain",
       {core::agent::Reacts::Mine,
        core::agent::Answers::Review,
        true,
        {"this room allows agents' files only after your review"},
        {}}},
      // A private chat never refuses the agents of its people.
      {"chat",
       {core::agent::Reacts::Mine,
        core::agent::Answers::Review,
        true,
        {"this room allows agents' files only after your review"},
        {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    auto got = room_agent_settings(store(), record, c.room);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(rows::to_json(*got), rows::to_json(c.want));
  }
}

// An ordinary agent is stated only for its identity on the given computer, here desk; an outside
// agent is stated for each of its identities.
TEST_F(RoomAgentRows, ProviderStatementsOnlyThroughThisComputerExceptForOutsideAgents) {
  const std::string outside = "0c0c0c0c0c0c";
  const std::string gone = "0d0d0d0d0d0d";
  const std::string wordless = "0e0e0e0e0e0e";
  put_local("providers", R"([{"id":"p1","kind":"subscription"}])");
  put_synced("agent." + kScout, R"({"name":"Scout"})");
  // The provider id leads to the subscription entry above, which is stated as "anthropic". The
  // model is only spaces and so is left out.
  put_local("agent_setup." + kScout, R"({"provider":"p1","model":"  "})");
  put_synced("agent." + outside, R"({"name":"Out","outside":true,"provider":"ollama-cloud","model":"m"})");
  put_synced("agent." + gone, R"({"deleted":true})");
  put_synced("agent." + wordless, R"({"name":"W"})");
  // Names a provider that is not in the list above, so there is nothing to state for this agent.
  put_local("agent_setup." + wordless, R"({"provider":"no-longer-here"})");
  room("one", owned_by(kMe),
       {kMe + "/desk", agent_of(kMe, kScout, "desk"), agent_of(kMe, kScout, "laptop"),
        agent_of(kMe, outside, "desk"), agent_of(kMe, outside, "laptop"), agent_of(kMe, gone, "desk"),
        agent_of(kMe, wordless, "desk"), agent_of(kBo, kScout, "desk")});
  // Scout is here through laptop alone, so asking as desk must give no statement for this room.
  room("two", owned_by(kMe), {kMe + "/desk", agent_of(kMe, kScout, "laptop")});

  // The last id has neither record nor setup and is passed over without an error, as are the
  // deleted agent and the one whose provider is unknown.
  auto got =
      list_provider_statements(store(), kMe, "desk", {kScout, outside, gone, wordless, "0f0f0f0f0f0f"});
  ASSERT_TRUE(got) << got.error();
  // Bo's agent in room one has Scout's id too, yet is absent here, because statements are made for
  // this person's identities only.
  const std::vector<ProviderStatement> want = {
      {kScout, "one", agent_of(kMe, kScout, "desk"), "anthropic", std::nullopt, false},
      {outside, "one", agent_of(kMe, outside, "desk"), "ollama-cloud", "m", true},
      {outside, "one", agent_of(kMe, outside, "laptop"), "ollama-cloud", "m", true},
  };
  EXPECT_EQ(*got, want);
  auto none = list_provider_statements(store(), kMe, "desk", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nolvane::app::agents
