/*
 * Checks the names given to message authors, notification senders and mentions against a small
 * store and a fake agent record reader. The fixture fills the store with one room and one named
 * person, Bo; records() answers by agent id with a record, a deleted record, nothing or an error.
 * Each test walks a table of cases and calls the naming functions with that reader, so the agent
 * cases do not depend on stored agent records.
 */
#include "app/rows/names.h"

#include <gtest/gtest.h>

#include "app/rows/test_store.h"

namespace nolvane::app::rows {
namespace {

using core::records::Mention;
using testing::kBo;
using testing::kMe;

const std::string kHelper = "0123456789ab";  // an own agent with a record
const std::string kQuiet = "111111111111";   // an own agent with an empty label
const std::string kGone = "222222222222";    // an own agent whose record was deleted
const std::string kNone = "333333333333";    // an own agent without a record

// Stands in for store_agent_records. Helper has a label in room "r" and an empty optional in room
// "s", so one agent covers both the labelled and the bare name. The id of all fours is the one
// that fails, with the text the tests expect to see passed on unchanged.
AgentRecordReader records() {
  return [](std::string_view agent) -> expected<std::optional<AgentNameRecord>, std::string> {
    if (agent == kHelper) return AgentNameRecord{"Helper", false, {{"r", "notes"}, {"s", std::nullopt}}};
    if (agent == kQuiet) return AgentNameRecord{"Quiet", false, {{"r", ""}}};
    if (agent == kGone) return AgentNameRecord{"Gone", true, {}};
    if (agent == "444444444444") return unexpected(std::string("the agent record could not be read: broken"));
    return std::optional<AgentNameRecord>();
  };
}

class NamesTest : public testing::RowsStoreTest {
 protected:
  // The base fixture is set up before the helpers add to its store. Only Bo gets a nickname and a
  // profile name; the own person gets neither, which is why tables below expect "unknown person"
  // for kMe.
  void SetUp() override {
    RowsStoreTest::SetUp();
    identity(kMe + "/laptop");
    room("r", owned_by(kMe), {kMe + "/laptop", kBo + "/pad"});
    person(kBo, "bo.311");
    profile("r", kBo, "Bo Ek");
  }
};

TEST_F(NamesTest, Authors) {
  const std::optional<std::string> me = kMe;
  struct Row {
    const char* name;
    std::optional<std::string> me;
    std::string author;
    std::string room;
    PersonName want;  // or the error
    std::string error;
  };
  // The same Helper agent id appears under kMe and kBo: the owner decides the result, giving
  // "Helper · notes" for the own agent and "Bot Bo Ek" for Bo's, although records() would answer
  // for both.
  const Row rows[] = {
      {"own agent with a label", me, kMe + "/agent." + kHelper + ".laptop", "r", {"Helper · notes", {}}, ""},
      {"own agent without a label here", me, kMe + "/agent." + kHelper + ".laptop", "s", {"Helper", {}}, ""},
      {"own agent with an empty label", me, kMe + "/agent." + kQuiet + ".laptop", "r", {"Quiet", {}}, ""},
      {"own agent with a deleted record", me, kMe + "/agent." + kGone + ".laptop", "r", {"my agent", {}}, ""},
      {"own agent without a record", me, kMe + "/agent." + kNone + ".laptop", "r", {"my agent", {}}, ""},
      {"another person's agent", me, kBo + "/agent." + kHelper + ".pad", "r", {"Bot Bo Ek", {}}, ""},
      {"no identity: every agent is a bot",
       std::nullopt,
       kMe + "/agent." + kHelper + ".laptop",
       "r",
       {"Bot unknown person", {}},
       ""},
      {"a device", me, kBo + "/pad", "r", {"Bo Ek", "bo.311"}, ""},
      {"an identity that does not parse", me, kBo + "/Bad Device!", "r", {"Bo Ek", "bo.311"}, ""},
      {"the record cannot be read",
       me,
       kMe + "/agent.444444444444.laptop",
       "r",
       {},
       "the agent record could not be read: broken"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = author_name(store(), row.room, row.me, row.author, records());
    if (row.error.empty()) {
      // The assertion stops the test before the result is dereferenced, since a failed result
      // holds no name to compare.
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
  // Without a reader of agent records, an own agent has none.
  auto plain = author_name(store(), "r", me, kMe + "/agent." + kHelper + ".laptop");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->name, "my agent");
}

// sender_name returns a plain string, so a failed record read and a person without a known name
// look the same to the caller: "unknown person".
TEST_F(NamesTest, SenderNames) {
  const std::optional<std::string> me = kMe;
  struct Row {
    const char* name;
    std::string identity;
    std::string shown;
  };
  const Row rows[] = {
      {"a known person", kBo + "/pad", "Bo Ek"},
      {"a person the store does not know", std::string(32, 'e') + "/pad", "unknown person"},
      {"an own agent", kMe + "/agent." + kHelper + ".laptop", "Helper · notes"},
      {"a failed read is never an error", kMe + "/agent.444444444444.laptop", "unknown person"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(sender_name(store(), "r", me, row.identity, records()), row.shown);
  }
}

TEST_F(NamesTest, Mentions) {
  const std::optional<std::string> me = kMe;
  struct Row {
    const char* name;
    Mention party;
    MentionView want;
  };
  // The index 4 has no meaning of its own; it must come back unchanged. The last field follows the
  // owner, so Helper is "me" under kMe and not under kBo, and agent rows carry no nickname even
  // where the owner has one.
  const Row rows[] = {
      {"a person", Mention{Mention::Person{kBo}}, {4, "Bo Ek", "bo.311", false}},
      {"this person", Mention{Mention::Person{kMe}}, {4, "unknown person", std::nullopt, true}},
      {"an own agent is me",
       Mention{Mention::Agent{kMe, kHelper}},
       {4, "Helper · notes", std::nullopt, true}},
      {"another person's agent",
       Mention{Mention::Agent{kBo, kHelper}},
       {4, "Bot Bo Ek", std::nullopt, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = mention_view(store(), "r", me, 4, row.party, records());
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, row.want);
  }
  // Success with an empty optional means "not an agent", which mention_view relies on to fall back
  // to the person's name. It must stay distinct from an error.
  auto none = agent_author_name(store(), "r", me, Mention{Mention::Person{kBo}}, records());
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

}  // namespace
}  // namespace nolvane::app::rows
