#include "relay/role_chain.h"

#include <gtest/gtest.h>

#include "relay/test_client.h"

namespace nolvane::relay {
namespace {

const std::string kOwner(32, 'a');
const std::string kAdmin(32, 'b');
const std::string kOther(32, 'c');

TEST(RoleRecord, ReadsTheWrittenFormsFlat) {
  auto ordinary = read_role_record(testing::ordinary_record("r1", 0, "", kOwner, {kAdmin}, kOwner, 5, "7"));
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_FALSE(ordinary->is_private);
  EXPECT_EQ(ordinary->owner, kOwner);
  EXPECT_EQ(ordinary->admins, std::vector<std::string>{kAdmin});
  EXPECT_EQ(ordinary->agent_ceiling, 7);
  auto chat = read_role_record(testing::private_record("r2", kOther, kOwner, kOwner, 5));
  ASSERT_TRUE(chat) << chat.error();
  EXPECT_TRUE(chat->is_private);
  EXPECT_EQ(chat->people, (std::vector<std::string>{kOwner, kOther}));
}

TEST(RoleRecord, ChecksEachLinkAgainstTheHead) {
  std::string head_text = testing::ordinary_record("r", 0, "", kOwner, {kAdmin}, kOwner, 10);
  auto head = *read_role_record(head_text);
  std::string hash = role_record_hash(head_text);
  struct Row {
    const char* name;
    std::string next;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"the owner hands over", testing::ordinary_record("r", 1, hash, kOther, {}, kOwner, 10), ""},
      {"an admin changes settings", testing::ordinary_record("r", 1, hash, kOwner, {kAdmin}, kAdmin, 11, "3"),
       ""},
      {"an admin changes admins", testing::ordinary_record("r", 1, hash, kOwner, {}, kAdmin, 11),
       "an admin may change the room's settings only"},
      {"someone else", testing::ordinary_record("r", 1, hash, kOwner, {kAdmin}, kOther, 11),
       "the role record must be signed by the room's owner or an admin"},
      {"another room", testing::ordinary_record("s", 1, hash, kOwner, {kAdmin}, kOwner, 11),
       "the role record is for another room"},
      {"a skipped number", testing::ordinary_record("r", 2, hash, kOwner, {kAdmin}, kOwner, 11),
       "the role record's n does not follow the one before it"},
      {"a wrong prev", testing::ordinary_record("r", 1, std::string(64, '0'), kOwner, {kAdmin}, kOwner, 11),
       "the role record's prev is not the record before it"},
      {"older than the head", testing::ordinary_record("r", 1, hash, kOwner, {kAdmin}, kOwner, 9),
       "the role record is dated before the record before it"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto next = read_role_record(row.next);
    ASSERT_TRUE(next) << next.error();
    auto result = check_next_record(head, hash, *next);
    if (row.error.empty()) {
      EXPECT_TRUE(result) << result.error();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), row.error);
    }
  }
}

}  // namespace
}  // namespace nolvane::relay
