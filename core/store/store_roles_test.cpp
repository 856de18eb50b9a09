/*
 * Exercises the stored roles of a room: how a row is read, when a write replaces it, who counts as
 * a current holder, and how role records are received and signed. Each test starts with one room
 * row, r, in a fresh store. Damaged rows are planted with raw SQL, while well-formed values go
 * through put_room_roles, which also notes the room's member generation at that moment. The holder
 * tests depend on that order: generations first, then roles, then the membership change whose
 * effect is checked. Error texts are compared literally, so rewording a message in the store means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kAdmin;
using testing::kOwner;
using testing::TempDir;
using testing::test_key;

// A person beside the owner and the admin. The tests use it for someone whose agents are barred
// and for a plain member who holds no role.
constexpr const char* kOther = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

class StoreRolesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so without this check
    // the insert below would run on a store that may not have opened.
    if (HasFatalFailure()) return;
    exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  }
};

// How stored rows read back, and the damaged ones that fail the read.
TEST_F(StoreRolesTest, ReadingStoredRows) {
  struct Row {
    const char* name;
    const char* admins;
    const char* private_people;
    // Both number columns are kept wider than the values they turn into, so that rows such as a
    // ceiling of 601 can be planted.
    std::optional<std::int64_t> ceiling;
    std::optional<std::int64_t> suspicious_off;
    const char* agent_files;
    // Compared as a prefix, which lets the JSON row leave out the parser's own words after the
    // colon.
    const char* error;  // nullptr when the row reads
  };
  // The ceiling rows sit on the edges of the range 1 to 600: 600 reads, while 0 and 601 each fail
  // with the number in the message. Null is a valid ceiling and reads as none.
  const Row rows[] = {
      {"plain room", "[\"b\"]", nullptr, std::nullopt, std::nullopt, nullptr, nullptr},
      {"ceiling 600 and suspicious 2", "[]", nullptr, 600, 2, "own", nullptr},
      {"ceiling 0", "[]", nullptr, 0, 0, nullptr,
       "store: room r stores an agent ceiling of 0, not null and not a whole number from 1 to 600"},
      {"ceiling 601", "[]", nullptr, 601, 0, nullptr,
       "store: room r stores an agent ceiling of 601, not null and not a whole number from 1 to 600"},
      {"unknown files rule", "[]", nullptr, 1, 0, "some",
       "store: room r stores an agents-files rule of some, not review, never or own"},
      {"admins not JSON", "[", nullptr, std::nullopt, std::nullopt, nullptr,
       "store: the admins of room r are not stored as JSON: "},
      {"private chat with an empty person", "[]", "[\"a\",\"\"]", std::nullopt, std::nullopt, nullptr,
       "store: private chat r does not store exactly two people"},
      {"private chat of the same person twice", "[]", "[\"a\",\"a\"]", std::nullopt, std::nullopt, nullptr,
       nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the row of the previous case, so what is read below can come from this case's insert
    // alone.
    exec(conn(), "DELETE FROM room_roles");
    // Owner is 'a' and the place is 7 in each case, private chats included. no_agents and
    // member_gen are not named and take their column defaults.
    exec(conn(),
         "INSERT INTO room_roles (room, owner, admins, private, at_seq, agent_ceiling, suspicious_off, "
         "agent_files) "
         "VALUES ('r', 'a', ?1, ?2, 7, ?3, ?4, ?5)",
         {row.admins, row.private_people ? std::optional<std::string>(row.private_people) : std::nullopt,
          row.ceiling, row.suspicious_off,
          row.agent_files ? std::optional<std::string>(row.agent_files) : std::nullopt});
    auto roles = room_roles(*store_, "r");
    if (row.error) {
      ASSERT_FALSE(roles);
      EXPECT_TRUE(roles.error().message().starts_with(row.error)) << roles.error().message();
      continue;
    }
    ASSERT_TRUE(roles && *roles) << (roles ? "no row" : roles.error().message());
    EXPECT_EQ((*roles)->at_seq, 7);
    // The two people of a private chat come back in admins, although the admins column of these
    // rows holds an empty list. The stored pair a, a is therefore read as {"a", "a"}.
    if (row.private_people) {
      EXPECT_TRUE((*roles)->is_private());
      EXPECT_EQ((*roles)->admins, (std::vector<std::string>{"a", "a"}));
    } else {
      EXPECT_EQ((*roles)->owner, "a");
      EXPECT_EQ((*roles)->agent_ceiling,
                row.ceiling ? std::optional<std::uint16_t>(*row.ceiling) : std::nullopt);
      // Null reads as off and any number but zero as on, so the stored 2 gives true.
      EXPECT_EQ((*roles)->suspicious_off, row.suspicious_off.value_or(0) != 0);
    }
  }
}

// Writing rows: a round trip, a private chat of three refused, a place no
// newer left alone; the peer and agent rules of the value.
TEST_F(StoreRolesTest, WritingRowsAndTheRulesOfTheValue) {
  RoomRoles ordinary;
  ordinary.owner = kOwner;
  ordinary.admins = {kAdmin};
  ordinary.no_agents = {kOwner, kOther};
  ordinary.agent_ceiling = 12;
  ordinary.suspicious_off = true;
  ordinary.agent_files = records::AgentFiles::Never;
  ASSERT_TRUE(put_room_roles(*store_, "r", ordinary, 5, std::nullopt));
  auto back = room_roles(*store_, "r");
  ASSERT_TRUE(back && *back);
  // The place is taken from the argument 5 and not from the value passed in, so it must be set on
  // the copy before the two are compared whole.
  RoomRoles expected_back = ordinary;
  expected_back.at_seq = 5;
  EXPECT_EQ(**back, expected_back);

  // Differs from the stored value in having no admins, so the number of admins read back tells
  // which of the two writes took effect.
  RoomRoles later = ordinary;
  later.admins.clear();
  // A write that is skipped still reports success; a caller can't tell from the result whether the
  // row changed.
  ASSERT_TRUE(put_room_roles_if_newer(*store_, "r", later, 5, std::nullopt));  // same place: unchanged
  back = room_roles(*store_, "r");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->admins.size(), 1u);
  ASSERT_TRUE(put_room_roles_if_newer(*store_, "r", later, 6, std::nullopt));
  back = room_roles(*store_, "r");
  ASSERT_TRUE(back && *back);
  EXPECT_TRUE((*back)->admins.empty());

  // No owner is set, which makes the value a private chat whose people are listed in admins.
  RoomRoles three;
  three.admins = {"a", "b", "c"};
  auto refused = put_room_roles(*store_, "r", three, 9, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store: private chat r needs exactly two people, not 3");
  // The refused write asked for place 9; finding 6 shows that the earlier row was left as it was.
  EXPECT_EQ(count(conn(), "SELECT at_seq FROM room_roles WHERE room = 'r'"), 6);

  EXPECT_TRUE(ordinary.allows_agents_of(kOwner));  // the owner despite no_agents
  EXPECT_FALSE(ordinary.allows_agents_of(kOther));
  EXPECT_TRUE(ordinary.allows_agents_of("someone"));
  EXPECT_EQ(ordinary.private_chat_peer(kOwner), std::nullopt);
  RoomRoles pair;
  pair.admins = {"a", "b"};
  EXPECT_EQ(pair.private_chat_peer("a"), std::optional<std::string>("b"));
  // Someone outside the pair has no peer, yet the line below shows that a private chat still
  // allows that person's agents.
  EXPECT_EQ(pair.private_chat_peer("z"), std::nullopt);
  EXPECT_TRUE(pair.allows_agents_of("z"));
}

// Member generations: newcomers of one change share one raised counter, a
// removed and re-added admin is newer than the stored roles and no longer a
// holder; an admin without a row still is.
TEST_F(StoreRolesTest, RemovedAndReAddedAdminNoLongerHolds) {
  const std::string owner_dev = std::string(kOwner) + "/d", admin_dev = std::string(kAdmin) + "/d",
                    other_dev = std::string(kOther) + "/d";
  ASSERT_TRUE(add_member_gen_zero(*store_, "r", kOwner));
  // The two lists are the group's identities before and after the change, while generations are
  // kept per person. The owner is in both and stays at 0; the two newcomers take the counter's new
  // value, 1, which rises once and not once for each.
  ASSERT_TRUE(update_member_gens(*store_, "r", {owner_dev}, {owner_dev, admin_dev, other_dev}));
  EXPECT_EQ(*room_member_gen_counter(*store_, "r"), 1);
  EXPECT_EQ(*member_gen(*store_, "r", kAdmin), std::optional<std::int64_t>(1));
  EXPECT_EQ(*member_gen(*store_, "r", kOther), std::optional<std::int64_t>(1));
  EXPECT_EQ(*member_gen(*store_, "r", kOwner), std::optional<std::int64_t>(0));

  RoomRoles roles;
  roles.owner = kOwner;
  // The second admin is never put through update_member_gens and so has no generation row.
  roles.admins = {kAdmin, "cccccccccccccccccccccccccccccccc"};
  ASSERT_TRUE(put_room_roles(*store_, "r", roles, 3, std::nullopt));  // stored at generation 1
  auto everyone = [](std::string_view) { return true; };
  auto holders = current_role_holders(*store_, "r", everyone);
  ASSERT_TRUE(holders && *holders);
  EXPECT_EQ((*holders)->owner, std::optional<std::string>(kOwner));
  EXPECT_EQ((*holders)->admins.size(), 2u);

  // Removal deletes the admin's generation row. Adding the device again raises the counter from 1
  // to 2, and 2 is newer than the 1 noted with the roles, so the old admin right does not come
  // back.
  ASSERT_TRUE(update_member_gens(*store_, "r", {owner_dev, admin_dev, other_dev}, {owner_dev, other_dev}));
  EXPECT_EQ(*member_gen(*store_, "r", kAdmin), std::nullopt);
  ASSERT_TRUE(update_member_gens(*store_, "r", {owner_dev, other_dev}, {owner_dev, other_dev, admin_dev}));
  EXPECT_EQ(*member_gen(*store_, "r", kAdmin), std::optional<std::int64_t>(2));
  holders = current_role_holders(*store_, "r", everyone);
  ASSERT_TRUE(holders && *holders);
  EXPECT_EQ((*holders)->admins, std::vector<std::string>{"cccccccccccccccccccccccccccccccc"});
  // The predicate decides who counts as a member. Turning the owner away empties the owner field,
  // but the roles row is still found.
  holders = current_role_holders(*store_, "r", [](std::string_view p) { return p != kOwner; });
  ASSERT_TRUE(holders && *holders);
  EXPECT_EQ((*holders)->owner, std::nullopt);
  // A room with no roles row gives a success holding nothing, which callers must tell apart from a
  // failed read.
  auto no_row = current_role_holders(*store_, "elsewhere", everyone);
  ASSERT_TRUE(no_row);
  EXPECT_FALSE(*no_row);
}

// Received records: unreadable or another room's are refused; a second
// record of the same number keeps the first.
TEST_F(StoreRolesTest, ReceivedRoleRecords) {
  records::RoleRecord record;
  record.room = "r";
  record.form = records::RoleRecord::Ordinary{kOwner, {}, {}};
  record.by = kOwner;
  record.at = 1'700'000'000'000;
  const std::string text = record.to_text();
  ASSERT_TRUE(add_role_record(*store_, "r", {text, "aa"}));
  // The call succeeds although nothing is replaced: one record remains, still with the signature
  // aa.
  ASSERT_TRUE(add_role_record(*store_, "r", {text, "bb"}));
  auto stored = role_records(*store_, "r");
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].sig, "aa");
  auto elsewhere = add_role_record(*store_, "q", {text, "aa"});
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error().message(), "store: room q received a role record for room r");
  auto unreadable = add_role_record(*store_, "r", {"{", "aa"});
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().message().starts_with("store: room r received a role record that cannot be read: "));
}

// Holders are looked for among the people still in the room's group: a
// removed identity no longer makes its person a member. Signing needs this
// device's person as `by` and the account key.
TEST_F(StoreRolesTest, HoldersAmongMembersAndSigning) {
  const std::string me = std::string(kOwner) + "/laptop";
  ASSERT_TRUE(set_identity(*store_, me));
  auto signer = own_signer(*store_);
  ASSERT_TRUE(signer);
  // The group is stored under the room id's bytes with this device as its sole member, so the
  // admin named in the roles below is not in it.
  ASSERT_TRUE(store_->mls().create_group(to_bytes("r"), me, signer->second, 1'700'000'000'000));
  RoomRoles roles;
  roles.owner = kOwner;
  roles.admins = {kAdmin};
  ASSERT_TRUE(put_room_roles(*store_, "r", roles, 1, std::nullopt));
  auto holders = room_role_holders(*store_, "r");
  ASSERT_TRUE(holders && *holders) << (holders ? "none" : holders.error().message());
  EXPECT_EQ((*holders)->owner, std::optional<std::string>(kOwner));
  EXPECT_TRUE((*holders)->admins.empty());  // not in the group
  // The MLS group is not touched here; the list of removed identities is enough to take the owner
  // out of the holders.
  ASSERT_TRUE(set_room_removals(*store_, "r", {me}));
  holders = room_role_holders(*store_, "r");
  ASSERT_TRUE(holders && *holders);
  EXPECT_EQ((*holders)->owner, std::nullopt);

  records::RoleRecord record;
  record.room = "r";
  record.form = records::RoleRecord::Ordinary{kOwner, {}, {}};
  record.by = kAdmin;
  record.at = 1'700'000'000'000;
  // The store has no account key yet either, so this error also shows that `by` is checked before
  // the key is looked for.
  auto not_mine = sign_role_record(*store_, record);
  ASSERT_FALSE(not_mine);
  EXPECT_EQ(not_mine.error().message(), "refused: the role record's by is not this device's person");
  record.by = kOwner;
  auto no_key = sign_role_record(*store_, record);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "store: this store has no account key");
  ASSERT_TRUE(make_account_key(*store_));
  auto signed_record = sign_role_record(*store_, record);
  ASSERT_TRUE(signed_record) << signed_record.error().message();
  // The text that is signed must be exactly what the record itself produces, or the signature
  // would belong to other text.
  EXPECT_EQ(signed_record->record, record.to_text());
  EXPECT_EQ(signed_record->sig.size(), 128u);
}

}  // namespace
}  // namespace nolvane::core::store
