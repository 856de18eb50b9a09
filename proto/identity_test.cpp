/*
 * Pins down the identity rules with tables: each row holds an input and the exact result, and one
 * loop per table runs them under SCOPED_TRACE so that a failure names its row. Parse errors are
 * compared as full texts, which fixes both their wording and which broken rule is reported first.
 * Separate checks make sure that parsed and built identities read back to the same parts, and the
 * last table drives the shorter yes-or-no rules through function pointers. The tests share no
 * state and can run in any order.
 */
#include "proto/identity.h"

#include <gtest/gtest.h>

#include <string>

namespace nolvane::proto {
namespace {

using Device = Identity::Device;
using Agent = Identity::Agent;

// Changing an error text or the order of checks in parse_identity breaks rows here, even when good
// and bad inputs are still told apart.
TEST(ParseIdentity, Table) {
  // 64 bytes is the longest part allowed and 65 the first length refused.
  const std::string p64(64, 'p');
  const std::string p65(65, 'p');
  struct Row {
    const char* name;
    std::string text;
    std::expected<Identity, std::string> want;
  };
  // std::unexpected converts to the Row's expected type, so good and bad rows can stand in the
  // same array.
  const auto err = [](std::string text) { return std::unexpected(std::move(text)); };
  // Rows with two faults show which one wins: in "-p/" the person is bad and the device empty, and
  // the person is reported. The bytes c3 a9 are one letter in UTF-8 but two bytes to the parser,
  // both outside the ASCII ranges.
  const Row rows[] = {
      {"device", "p/d", Identity{Device{"p", "d"}}},
      {"device named agent", "p/agent", Identity{Device{"p", "agent"}}},
      {"agent", "p/agent.0123456789ab.laptop-1", Identity{Agent{"p", "0123456789ab", "laptop-1"}}},
      {"dash and underscore after the first byte", "p-/d_x", Identity{Device{"p-", "d_x"}}},
      {"underscore inside person", "p_x/d", Identity{Device{"p_x", "d"}}},
      {"64-byte parts", p64 + "/" + p64, Identity{Device{p64, p64}}},
      {"digit first", "0p/9d", Identity{Device{"0p", "9d"}}},
      // Bad rows: the first broken rule is reported.
      {"no slash", "pd", err("an identity is \"person/device\": pd")},
      {"no slash, agent-like", "p.agent.0123456789ab.x",
       err("an identity is \"person/device\": p.agent.0123456789ab.x")},
      {"empty text", "", err("an identity is \"person/device\": ")},
      {"empty person", "/d", err("not a person name: ")},
      {"person starts with dash", "-p/d", err("not a person name: -p")},
      {"person starts with underscore", "_p/d", err("not a person name: _p")},
      {"person too long", p65 + "/d", err("not a person name: " + p65)},
      {"person not ascii", "p\xc3\xa9/d", err("not a person name: p\xc3\xa9")},
      {"person wins over device", "-p/", err("not a person name: -p")},
      {"empty device", "p/", err("not a device name: ")},
      {"second slash lands in device", "a/b/c", err("not a device name: b/c")},
      {"device too long", "p/" + p65, err("not a device name: " + p65)},
      {"device not ascii", "p/\xc3\xa9", err("not a device name: \xc3\xa9")},
      {"device with space", "p/d x", err("not a device name: d x")},
      {"device with dot", "p/d.x", err("not a device name: d.x")},
      {"capital agent id", "p/agent.0123456789AB.laptop-1",
       err("an agent id is exactly 12 lower-case hex characters: 0123456789AB")},
      {"short agent id", "p/agent.0123.pc", err("an agent id is exactly 12 lower-case hex characters: 0123")},
      {"agent without device dot", "p/agent.0123456789ab",
       err("an agent identity is \"person/agent.<agent id>.<device>\": p/agent.0123456789ab")},
      {"agent prefix only", "p/agent.",
       err("an agent identity is \"person/agent.<agent id>.<device>\": p/agent.")},
      {"agent device with dot", "p/agent.0123456789ab.a.b", err("not a device name: a.b")},
      {"agent with empty device", "p/agent.0123456789ab.", err("not a device name: ")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Two expected objects are equal only if both hold a value or both an error, and those match;
    // a good parse never equals an error row.
    EXPECT_EQ(parse_identity(row.text), row.want);
  }
}

TEST(ParseIdentity, AccessorsAndTextRoundTrip) {
  for (const char* text : {"p/d", "p/agent.0123456789ab.pc"}) {
    SCOPED_TRACE(text);
    auto id = parse_identity(text);
    // Stops the test here, as reading through an expected that holds an error is undefined.
    ASSERT_TRUE(id);
    EXPECT_EQ(id->text(), text);
    EXPECT_EQ(id->person(), "p");
  }
  auto agent = parse_identity("p/agent.0123456789ab.pc");
  // The && keeps is_agent() from running on a failed parse, and the check makes the agent()
  // pointer below non-null.
  ASSERT_TRUE(agent && agent->is_agent());
  EXPECT_EQ(agent->agent()->agent, "0123456789ab");
  EXPECT_EQ(agent->device(), "pc");
  EXPECT_EQ(parse_identity("p/d")->agent(), nullptr);
}

TEST(MakeAgentIdentity, BuildsAndChecksInOrder) {
  struct Row {
    const char* name;
    const char* person;
    const char* agent;
    const char* device;
    std::expected<std::string, std::string> want;
  };
  // Each bad row leaves the parts before the expected fault good, so the order person, agent id,
  // device is fixed step by step; "0123456789abc" is one character too long.
  const Row rows[] = {
      {"good", "p", "0123456789ab", "pc", "p/agent.0123456789ab.pc"},
      // Every part bad: the person is named first, then the agent id.
      {"all bad", "p/x", "X", "a.b", std::unexpected("not a person name: p/x")},
      {"agent and device bad", "p", "0123456789abc", "a.b",
       std::unexpected("an agent id is exactly 12 lower-case hex characters: 0123456789abc")},
      {"device bad", "p", "0123456789ab", "", std::unexpected("not a device name: ")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(make_agent_identity(row.person, row.agent, row.device), row.want);
  }
  auto built = make_agent_identity("p", "0123456789ab", "pc");
  ASSERT_TRUE(built);
  // The inner parentheses keep the macro from splitting the braced list at its commas. The
  // comparison holds the builder and the parser to the same format.
  EXPECT_EQ(parse_identity(*built), (Identity{Agent{"p", "0123456789ab", "pc"}}));
}

TEST(IsAgentIdentityOf, ComparesPersonAndAgentOnly) {
  struct Row {
    const char* name;
    const char* identity;
    bool want;
  };
  // "ba9876543210" is a valid agent id and so fails in the comparison, while the last row has no
  // device and fails in the parse.
  const Row rows[] = {
      {"same agent", "p/agent.0123456789ab.pc", true},
      {"same agent, other device", "p/agent.0123456789ab.laptop", true},
      {"device of the person", "p/pc", false},
      {"other agent id", "p/agent.ba9876543210.pc", false},
      {"other person", "q/agent.0123456789ab.pc", false},
      {"does not read", "p/agent.0123456789ab", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_agent_identity_of(row.identity, "p", "0123456789ab"), row.want);
  }
}

TEST(NamePartAndAgentId, Rules) {
  EXPECT_TRUE(is_name_part("A"));
  EXPECT_FALSE(is_name_part(""));
  // The explicit length keeps the zero byte in the view; made from the bare literal it would end
  // at "a", which is a valid name.
  EXPECT_FALSE(is_name_part(std::string_view("a\0b", 3)));
  EXPECT_TRUE(is_agent_id("0123456789ab"));
  // The letter g is the first past the hex range; the text on the next line is one character
  // short.
  EXPECT_FALSE(is_agent_id("0123456789ag"));
  EXPECT_FALSE(is_agent_id("0123456789a"));
}

TEST(PersonOf, Table) {
  struct Row {
    const char* name;
    std::string_view identity;
    std::string_view want;
    std::optional<std::string_view> split;  // split_person refuses a text without "/"
  };
  // For "/d" the split holds an empty view, which is not the same as holding nothing: a slash was
  // found, with no person before it.
  const Row rows[] = {
      {"device", "p/d", "p", "p"},
      {"agent", "p/agent.0123456789ab.pc", "p", "p"},
      {"first slash only", "p/d/e", "p", "p"},
      {"no slash: all of it", "p", "p", std::nullopt},
      {"empty", "", "", std::nullopt},
      {"slash first", "/d", "", ""},
      {"slash last", "p/", "p", "p"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(person_of(row.identity), row.want);
    EXPECT_EQ(split_person(row.identity), row.split);
  }
}

TEST(IdForms, Table) {
  struct Row {
    const char* name;
    bool (*rule)(std::string_view);
    // Owned, because some rows build their text at run time, such as 24 letters plus ".123"; a
    // view would be left pointing at a dead temporary.
    std::string text;
    bool want;
  };
  // Length limits are tested from both sides: 24 and 25 bytes for a nickname's name, 64 and 65 for
  // room and plain ids. The name is counted without the dot and digits, so the longest nickname is
  // 28 bytes.
  const Row rows[] = {
      {"nickname", is_nickname, "alice.123", true},
      {"nickname with dash and underscore", is_nickname, "a_-.000", true},
      {"nickname of 24 bytes", is_nickname, std::string(24, 'a') + ".123", true},
      {"nickname of 25 bytes", is_nickname, std::string(25, 'a') + ".123", false},
      {"nickname of one letter", is_nickname, "a.123", false},
      {"nickname in upper case", is_nickname, "Alice.123", false},
      {"nickname with two digits", is_nickname, "alice.12", false},
      {"nickname with four digits", is_nickname, "alice.1234", false},
      {"nickname starting with a digit", is_nickname, "1alice.123", false},
      {"nickname with two dots", is_nickname, "al.ce.123", false},
      {"nickname without digits", is_nickname, "alice", false},
      {"nickname with a space", is_nickname, "al ce.123", false},
      {"person id", is_person_id, std::string(32, 'a'), true},
      {"person id in upper case", is_person_id, std::string(32, 'A'), false},
      {"person id of 31", is_person_id, std::string(31, 'a'), false},
      {"person id not hex", is_person_id, std::string(32, 'g'), false},
      {"room id of 64", is_room_id, std::string(64, 'r'), true},
      {"room id with dash, underscore, capitals", is_room_id, "R-_9", true},
      {"room id of 65", is_room_id, std::string(65, 'r'), false},
      {"room id with a slash", is_room_id, "a/b", false},
      {"empty room id", is_room_id, "", false},
      {"plain id of 64", is_plain_id, std::string(64, 'a'), true},
      {"plain id with dot, dash, underscore, capitals", is_plain_id, "A9.-_z", true},
      {"plain id of one digit", is_plain_id, "7", true},
      {"plain id of 65", is_plain_id, std::string(65, 'a'), false},
      {"empty plain id", is_plain_id, "", false},
      {"plain id starting with a dash", is_plain_id, "-a", false},
      {"plain id starting with a dot", is_plain_id, ".a", false},
      {"plain id with a space", is_plain_id, "a b", false},
      {"plain id with a slash", is_plain_id, "a/b", false},
      {"plain id not ASCII", is_plain_id, "caf\xc3\xa9", false},
      {"agent identity", is_agent_identity, "p/agent.0123456789ab.pc", true},
      {"device identity is no agent", is_agent_identity, "p/desk", false},
      {"agent form with a bad agent id", is_agent_identity, "p/agent.0123456789ag.pc", false},
      {"agent form with a bad person", is_agent_identity, "p q/agent.0123456789ab.pc", false},
      {"not an identity", is_agent_identity, "not an identity", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.rule(row.text), row.want);
  }
}

}  // namespace
}  // namespace nolvane::proto
