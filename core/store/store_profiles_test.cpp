/*
 * Checks the store's smaller tables: profiles and their notes, links from drafts to posts, kept
 * drafts, ready agents, agent providers and local settings. Most tests write through the store's
 * functions and read back through them, with raw SQL where a row must be damaged, counted or
 * placed in a state the functions would not give. Tables of cases either run as steps on the same
 * rows or empty the table first, so the order matters in the former. The fixture's clock decides
 * when old draft links go, and its fake MLS groups decide which agents count as members.
 */
#include <gtest/gtest.h>

#include <variant>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/new_room.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kTestNowMs;

class StoreProfilesTest : public testing::FakeStoreTest {
 protected:
};

// The steps share one row. A record replaces it only with a strictly later time, and the
// replacement must get a rowid above all others instead of being changed in place. So 200 after
// 100 is written and moved, while 150 after 200 changes nothing. The very first write is new,
// which is not a move.
TEST_F(StoreProfilesTest, ProfileKeepsOnlyNewerRecords) {
  struct Step {
    std::int64_t at;
    const char* name;
    bool written;
    bool moved;  // a row a backup piece may hold got a number past every other
  };
  // Same time is not newer, even with another name.
  const Step steps[] = {{100, "Ann", true, false},
                        {100, "Anna", false, false},
                        {200, "Annie", true, true},
                        {150, "Old", false, false}};
  // This row in another room gives the table a highest rowid before the first step, and later
  // shows that q is not found from room r.
  ASSERT_TRUE(put_profile(*store_, "other", "q", "Quinn", 100, "rec-q", "sig-q"));
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // The moved mark stays set once a step has set it, so it is removed first and the check below
    // sees this step alone.
    ASSERT_TRUE(remove_local_setting(*store_, kRowsMovedSetting));
    // Row and highest rowid are read before the write. A replaced row must end above that old top,
    // and an untouched one must not.
    const bool held = count(conn(), "SELECT count(*) FROM profiles WHERE room = 'r' AND person = 'p'") == 1;
    const std::int64_t top = count(conn(), "SELECT MAX(rowid) FROM profiles");
    auto put = put_profile(*store_, "r", "p", step.name, step.at, std::string("rec-") + step.name,
                           std::string("sig-") + step.name);
    ASSERT_TRUE(put) << put.error().message();
    EXPECT_EQ(*put, step.written);
    EXPECT_EQ(rows_moved(*store_).value(), step.moved);
    EXPECT_FALSE(changed_in_place(*store_).value());
    // In the first step the row did not exist before, so its high rowid would say nothing about a
    // move.
    if (held) {
      EXPECT_EQ(count(conn(), "SELECT rowid FROM profiles WHERE room = 'r' AND person = 'p'") > top,
                step.moved);
    }
  }
  auto rows = room_profile_rows(*store_, "r");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<ProfileRow>{{"p", "Annie", 200, "rec-Annie", "sig-Annie"}}));
  EXPECT_EQ(profile_name_in_room(*store_, "r", "p").value(), "Annie");
  EXPECT_EQ(profile_name_in_room(*store_, "r", "q").value(), std::nullopt);
}

TEST_F(StoreProfilesTest, RowsByPersonAndNotesInOrderWritten) {
  // Written as c, a, b, so that a read in insertion order would fail. The row "0" of the other
  // room would sort first if it leaked in.
  for (const char* person : {"c", "a", "b"})
    ASSERT_TRUE(put_profile(*store_, "r", person, person, 1, "x", "y"));
  ASSERT_TRUE(put_profile(*store_, "other", "0", "zero", 1, "x", "y"));
  auto rows = room_profile_rows(*store_, "r");
  ASSERT_TRUE(rows);
  std::vector<std::string> persons;
  for (const auto& row : *rows) persons.push_back(row.person);
  EXPECT_EQ(persons, (std::vector<std::string>{"a", "b", "c"}));

  // The note written first has the later time, 5 against 1, and must still come first: notes
  // follow the order of writing, not their stamps.
  ASSERT_TRUE(add_profile_note(*store_, "r", "z", "second reason", 5));
  ASSERT_TRUE(add_profile_note(*store_, "other", "z", "elsewhere", 6));
  ASSERT_TRUE(add_profile_note(*store_, "r", "a", "first reason", 1));
  auto notes = profile_notes(*store_, "r");
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, (std::vector<ProfileNote>{{"z", "second reason", 5}, {"a", "first reason", 1}}));
}

// Each row writes its links in order, then reads draft "d".
TEST_F(StoreProfilesTest, DraftLinksKeepOwnLinksAndDropOldOnes) {
  struct Write {
    const char* draft;
    std::optional<std::string> post;  // none: a claim
    bool own;
    std::int64_t at;
  };
  using Link = std::optional<std::optional<std::string>>;  // none: no link; inner none: claimed
  struct Case {
    const char* name;
    std::vector<Write> writes;
    Link link;
    std::optional<std::string> own_post;
    std::int64_t at;  // of the row of "d", when there is one
  };
  // A link is either the account's own or foreign. An own write replaces whatever is there; a
  // foreign one replaces only a foreign link, and against an own link it leaves both post and time
  // as they were. A claim follows the same rule and clears the post, which is why a claimed draft
  // reads as a link without a post. An own claim has no own post yet.
  const Case cases[] = {
      {"no link", {}, std::nullopt, std::nullopt, 0},
      {"own claim", {{"d", std::nullopt, true, 10}}, Link(std::optional<std::string>()), std::nullopt, 10},
      {"foreign post", {{"d", "p1", false, 10}}, Link("p1"), std::nullopt, 10},
      {"own stays against foreign", {{"d", "p1", true, 10}, {"d", "p2", false, 20}}, Link("p1"), "p1", 10},
      {"foreign claim leaves own link",
       {{"d", "p1", true, 10}, {"d", std::nullopt, false, 20}},
       Link("p1"),
       "p1",
       10},
      {"own replaces foreign", {{"d", "p1", false, 10}, {"d", "p2", true, 20}}, Link("p2"), "p2", 20},
      {"foreign replaces foreign",
       {{"d", "p1", false, 10}, {"d", "p2", false, 20}},
       Link("p2"),
       std::nullopt,
       20},
      {"own replaces own", {{"d", "p1", true, 10}, {"d", "p2", true, 20}}, Link("p2"), "p2", 20},
      {"foreign claim clears foreign post",
       {{"d", "p1", false, 10}, {"d", std::nullopt, false, 20}},
       Link(std::optional<std::string>()),
       std::nullopt,
       20},
      // The cut-off is exclusive: exactly a week older stays.
      {"a week old stays",
       {{"d", "p1", false, 10}, {"e", "q", false, 10 + kDraftLinkKeepMs}},
       Link("p1"),
       std::nullopt,
       10},
      {"older than a week goes",
       {{"d", "p1", false, 10}, {"e", "q", false, 11 + kDraftLinkKeepMs}},
       std::nullopt,
       std::nullopt,
       0},
      // Kept by the own rule, yet still too old.
      {"own link kept then pruned",
       {{"d", "p1", true, 10}, {"d", "p2", false, 11 + kDraftLinkKeepMs}},
       std::nullopt,
       std::nullopt,
       0},
  };
  // Old links are dropped as another is written. With the clock at 11 + kDraftLinkKeepMs the
  // cut-off is 11, so a link stamped 10 goes; at 10 + kDraftLinkKeepMs it is 10, and the link
  // stays. The own link in the last case shows that being own does not exempt it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM draft_links");
    for (const Write& w : c.writes) {
      clock_.set_ms(w.at);  // each link written when it is stamped
      auto done = w.post ? link_draft_to_post(*store_, w.draft, *w.post, w.own, w.at)
                         : claim_draft(*store_, w.draft, w.own, w.at);
      ASSERT_TRUE(done) << done.error().message();
    }
    auto link = post_of_draft(*store_, "d");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, c.link);
    auto own = own_post_of_draft(*store_, "d");
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, c.own_post);
    // Without a link there is no row to read a time from, and the case's 0 is only a filler.
    if (c.link) {
      EXPECT_EQ(count(conn(), "SELECT at FROM draft_links WHERE draft = 'd'"), c.at);
    }
    EXPECT_FALSE(conn().in_transaction());
  }
}

// The week is counted back from the store's clock: only the clock moves
// here, while every link keeps the same stamp.
TEST_F(StoreProfilesTest, DraftLinksGoAWeekAfterTheirTimeByTheStoreClock) {
  const std::int64_t t = kTestNowMs;
  struct Case {
    const char* name;
    std::int64_t clock_at;  // when the second link is written
    bool first_kept;
  };
  // The cut-off is the clock less kDraftLinkKeepMs: t - 1, t and t + 1 in turn. The first link is
  // stamped t and goes only when its stamp is below the cut-off, so only the last case drops it.
  const Case cases[] = {
      {"a millisecond before the cut-off", t + kDraftLinkKeepMs - 1, true},
      {"at the cut-off", t + kDraftLinkKeepMs, true},
      {"a millisecond after it", t + kDraftLinkKeepMs + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM draft_links");
    clock_.set_ms(t);
    ASSERT_TRUE(link_draft_to_post(*store_, "d", "p1", true, t));
    clock_.set_ms(c.clock_at);
    // The second link is written only to set off the pruning. It carries the old stamp t as well,
    // so a cut-off taken from the new link's time instead of the clock would keep the first link
    // in every case.
    ASSERT_TRUE(claim_draft(*store_, "e", false, t));
    auto link = post_of_draft(*store_, "d");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->has_value(), c.first_kept);
  }
}

TEST_F(StoreProfilesTest, DraftLinkFailureChangesNothing) {
  clock_.set_ms(0);
  ASSERT_TRUE(link_draft_to_post(*store_, "old", "p0", false, 0));
  // A failing insert after the prune would have run must leave the old row.
  exec(conn(),
       "CREATE TRIGGER refuse_bad BEFORE INSERT ON draft_links WHEN NEW.draft = 'bad' "
       "BEGIN SELECT RAISE(ABORT, 'refused here'); END");
  // Puts the cut-off at kDraftLinkKeepMs, far past the old link's stamp of 0, so a successful
  // write would remove that link. It can survive only if pruning and insert stand or fall
  // together.
  clock_.set_ms(2 * kDraftLinkKeepMs);
  auto done = link_draft_to_post(*store_, "bad", "p", true, 2 * kDraftLinkKeepMs);
  ASSERT_FALSE(done);
  // The trigger's own text comes through behind the store's prefix, which shows that this insert
  // was what failed.
  EXPECT_EQ(done.error().message(), "store: refused here");
  EXPECT_FALSE(conn().in_transaction());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM draft_links WHERE draft = 'old'"), 1);
}

// Keeping a draft again replaces its post, words, edited mark and time. The list goes by time: b
// moves from 5 to 7 and so falls behind c at 1. It then ties with a, which comes first although it
// was kept last.
TEST_F(StoreProfilesTest, KeptDraftsRoundTrip) {
  ASSERT_TRUE(keep_draft(*store_, "b", "post-b", "first words", false, 5));
  ASSERT_TRUE(keep_draft(*store_, "b", "post-b2", "second words", true, 7));
  ASSERT_TRUE(keep_draft(*store_, "a", "post-a", "words of a", false, 7));
  ASSERT_TRUE(keep_draft(*store_, "c", "post-c", "earliest", false, 1));
  auto kept = kept_drafts(*store_);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(*kept, (std::vector<KeptDraft>{{"c", "post-c", "earliest", false},
                                           {"a", "post-a", "words of a", false},
                                           {"b", "post-b2", "second words", true}}));

  // Any number but zero must read as edited, not just 1.
  exec(conn(), "UPDATE kept_drafts SET edited = 5 WHERE draft = 'c'");
  ASSERT_TRUE(forget_kept_draft(*store_, "a"));
  // Forgetting a draft that was not kept succeeds and leaves the others alone.
  ASSERT_TRUE(forget_kept_draft(*store_, "never kept"));
  kept = kept_drafts(*store_);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u);
  EXPECT_EQ((*kept)[0].draft, "c");
  EXPECT_TRUE((*kept)[0].edited);
}

// No row and an empty list are different answers: the first gives no value, the second a value
// with no agents and its time. A row that cannot be read is Corrupt, and must not pass for either.
TEST_F(StoreProfilesTest, ReadyAgentsRows) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no row
    // Holds either the expected value, which may be none, or the expected error text. The type it
    // holds picks the branch in the loop below.
    std::variant<std::optional<ReadyAgents>, std::string> want;
  };
  const Case cases[] = {
      {"no row", std::nullopt, std::optional<ReadyAgents>()},
      {"empty list", "[]", std::optional<ReadyAgents>(ReadyAgents{{}, 42})},
      {"two agents", R"(["p/agent.a.d","q/agent.b.e"])",
       std::optional<ReadyAgents>(ReadyAgents{{"p/agent.a.d", "q/agent.b.e"}, 42})},
      // Damaged rows name the reader's complaint.
      {"not JSON", "nope",
       std::string("store: the stored ready agents could not be read: expected ident at line 1 column 2")},
      {"not texts", "[1]",
       std::string(
           "store: the stored ready agents could not be read: invalid type: integer `1`, expected a string "
           "at line 1 column 2")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(conn(), "DELETE FROM agents_ready");
    if (c.stored)
      exec(conn(), "INSERT INTO agents_ready (room, agents, at) VALUES ('r', ?1, 42)", {*c.stored});
    auto got = ready_agents(*store_, "r");
    if (const auto* want = std::get_if<std::optional<ReadyAgents>>(&c.want)) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind(), StoreError::Kind::Corrupt);
      EXPECT_EQ(got.error().message(), std::get<std::string>(c.want));
    }
  }
}

TEST_F(StoreProfilesTest, ReadyAgentsRoundTrip) {
  // The quotes and the non-ASCII letter must survive being written to JSON text and read back.
  const std::vector<std::string> agents = {"p/agent.a.d", "q \"quoted\" \u00e9"};
  // The second call must replace the list and the time of the first, not add to them.
  ASSERT_TRUE(set_ready_agents(*store_, "r", {"old"}, 1));
  ASSERT_TRUE(set_ready_agents(*store_, "r", agents, 9));
  auto got = ready_agents(*store_, "r");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, (ReadyAgents{agents, 9}));
}

TEST_F(StoreProfilesTest, AgentProviderOnlyForHeldRooms) {
  ASSERT_TRUE(insert_new_room(*store_, "held", "held", RoomRoles{.owner = std::string(32, 'a')}));
  // Both rooms get the same provider row, but only "held" exists as a room. A row left behind for
  // a room the store does not hold must read as none.
  for (const char* room : {"held", "gone"}) {
    exec(conn(),
         "INSERT INTO agent_providers (room, identity, provider, model, outside, at) VALUES (?1, "
         "'p/agent.a.d', "
         "'ollama', NULL, 2, 1)",
         {room});
  }
  auto gone = agent_provider_in_room(*store_, "gone", "p/agent.a.d");
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, std::nullopt);
  auto other = agent_provider_in_room(*store_, "held", "p/agent.b.d");
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, std::nullopt);
  auto held = agent_provider_in_room(*store_, "held", "p/agent.a.d");
  ASSERT_TRUE(held) << held.error().message();
  // A NULL model reads as no model, and an outside of 2 reads as true, as any number but zero
  // does.
  EXPECT_EQ(*held, (AgentProviderRow{"p/agent.a.d", "ollama", std::nullopt, true}));
}

// Members of "held": two agents and a device; "nogroup" is held without a stored group.
TEST_F(StoreProfilesTest, RoomAgentProvidersListOnlyGroupMembers) {
  exec(conn(), "INSERT INTO rooms (id, name) VALUES ('held', 'held'), ('nogroup', 'nogroup')");
  // The group's order is c, dev, a, while the result must be sorted by identity. p/dev has no
  // provider row, so it does not appear.
  mls_->groups[to_bytes("held")] = MlsGroupView{{"p/agent.c.d", "p/dev", "p/agent.a.d"}, true};
  struct Provider {
    const char* room;
    const char* identity;
    std::optional<std::string> model;
    int outside;
  };
  // Identities must match a member byte for byte. A capital P or a trailing space makes it someone
  // else, so m3 and m4 must not show up beside m1. Each row has its own model, so a wrong match
  // can be told from the failure output.
  const Provider providers[] = {
      {"held", "p/agent.c.d", std::nullopt, 0}, {"held", "p/agent.a.d", "m1", 1},
      {"held", "p/agent.b.d", "m2", 0},   // left the group
      {"held", "P/agent.a.d", "m3", 0},   // not exactly a member's identity
      {"held", "p/agent.a.d ", "m4", 0},  // nor this
      {"nogroup", "p/agent.a.d", "m5", 0},      {"gone", "p/agent.a.d", "m6", 0},
  };
  for (const Provider& p : providers) {
    exec(conn(),
         "INSERT INTO agent_providers (room, identity, provider, model, outside, at) VALUES (?1, ?2, "
         "'ollama', ?3, "
         "?4, 1)",
         {p.room, p.identity, p.model, p.outside});
  }
  using Rows = std::vector<AgentProviderRow>;
  struct Case {
    const char* room;
    Rows want;
  };
  // A room without a stored group, or one that is not held at all, gives an empty list and not an
  // error, even though provider rows exist for both.
  const Case cases[] = {
      {"held", {{"p/agent.a.d", "ollama", "m1", true}, {"p/agent.c.d", "ollama", std::nullopt, false}}},
      {"nogroup", {}},
      {"gone", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.room);
    auto got = room_agent_providers(*store_, c.room);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST_F(StoreProfilesTest, LocalSettingsReadAsJson) {
  // The rows are written directly because the last value is broken on purpose: its object is never
  // closed.
  exec(conn(),
       "INSERT INTO local_settings (name, value) VALUES ('auto.after', '42'), "
       "('report.errors', '[{\"at\":1,\"text\":\"x\"}]'), ('backup.state', '{\"at\": 1')");
  auto missing = local_setting(*store_, "providers");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, std::nullopt);

  // The damaged row is already in the table, yet the other names read well: a bad value only fails
  // the read of its own name.
  auto number = local_setting(*store_, "auto.after");
  ASSERT_TRUE(number) << number.error().message();
  EXPECT_EQ(*number, json::Value(42));

  auto list = local_setting(*store_, "report.errors");
  ASSERT_TRUE(list);
  // Two layers are checked in turn: the read succeeded, and the setting is there. Only then may
  // both be dereferenced.
  ASSERT_TRUE(*list);
  EXPECT_EQ(json::write(**list), R"([{"at":1,"text":"x"}])");

  // The stored text {"at": 1 has 8 characters and ends there, hence column 8. The message also
  // names the setting, so a damaged one can be found.
  auto damaged = local_setting(*store_, "backup.state");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(
      damaged.error().message(),
      "store: the local setting backup.state is damaged: EOF while parsing an object at line 1 column 8");
}

}  // namespace
}  // namespace nolvane::core::store
