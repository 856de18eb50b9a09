/*
 * Checks that mention texts resolve to the right person or agent, and that one bad text fails the
 * whole call. The fixture fills one room with this person's device and agent, another person's
 * device and agent, and two people who share a nickname, so that each refusal has its cause in the
 * data.
 */
#include "app/rows/mentions.h"

#include <gtest/gtest.h>

#include "app/rows/test_store.h"

namespace nolvane::app::rows {
namespace {

using core::records::Mention;
using testing::kBo;
using testing::kCy;
using testing::kDi;
using testing::kMe;

const std::string kOwnAgent = "0123456789ab";
const std::string kBosAgent = "aaaaaaaaaaaa";

class MentionsTest : public testing::RowsStoreTest {
 protected:
  void SetUp() override {
    RowsStoreTest::SetUp();
    identity(kMe + "/laptop");
    // Both agents are in the room, so a refusal of Bo's agent can only come from its belonging to
    // another person, not from its being absent.
    room("r", owned_by(kMe),
         {kMe + "/laptop", kMe + "/agent." + kOwnAgent + ".laptop", kBo + "/pad",
          kBo + "/agent." + kBosAgent + ".pad", kCy + "/desk", kDi + "/desk"});
    person(kBo, "bo.311");
    // Cy and, through the insert below, Di both end up as "sam.100", which gives the ambiguous
    // name its case.
    person(kCy, "sam.100");
    // The store refuses a nickname held twice; an older store may still hold one.
    run("INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES (?1, ?2, 0, 'sam.100')",
        {kDi, Bytes(32, 9)});
  }
};

TEST_F(MentionsTest, Resolve) {
  struct Row {
    const char* name;
    std::vector<std::string> texts;
    std::vector<Mention> want;  // when `error` is empty
    std::string error;
  };
  // In two of the failing rows a valid "bo.311" comes first, which shows that an earlier success
  // does not survive a later failure. The short and upper-case ids fail on their form, while
  // "bbbbbbbbbbbb" is well formed and fails only at the member search.
  const Row rows[] = {
      {"nothing", {}, {}, ""},
      {"a nickname, trimmed, and an own agent",
       {" bo.311 ", "agent:" + kOwnAgent},
       {Mention{Mention::Person{kBo}}, Mention{Mention::Agent{kMe, kOwnAgent}}},
       ""},
      // Bad rows: each ends the call with its text and drops what came before.
      {"upper-case agent hex", {"bo.311", "agent:0123456789AB"}, {}, "that agent's handle is not valid"},
      {"a short agent id", {"agent:0123"}, {}, "that agent's handle is not valid"},
      {"\"Agent:\" is read as a nickname",
       {"Agent:" + kOwnAgent},
       {},
       "no member is named Agent:" + kOwnAgent},
      {"another person's agent", {"agent:" + kBosAgent}, {}, "that agent is not in this room"},
      {"an own agent not in the room", {"agent:bbbbbbbbbbbb"}, {}, "that agent is not in this room"},
      {"a shared nickname", {"bo.311", "sam.100"}, {}, "more than one member is named sam.100"},
      {"an empty name", {"  "}, {}, "the member is empty"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = resolve_mentions(store(), "r", row.texts);
    // An empty `error` marks a row that must succeed; otherwise the text must match in full.
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, row.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), row.error);
    }
  }
}

TEST_F(MentionsTest, AnEmptyListReadsNothing) {
  // Without this table any read of the identity fails, so the success of the empty list shows that
  // none was made.
  run("DROP TABLE own_identity");
  auto got = resolve_mentions(store(), "r", {});
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  // The counterpart: the same store with one agent text does fail, so the dropped table really is
  // one that this path needs.
  auto agent = resolve_mentions(store(), "r", {"agent:" + kOwnAgent});
  ASSERT_FALSE(agent);
  EXPECT_TRUE(agent.error().starts_with("this device's identity could not be read: ")) << agent.error();
}

}  // namespace
}  // namespace nolvane::app::rows
