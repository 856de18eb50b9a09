/*
 * Tests the link between rooms and MLS groups against a real store opened in a temporary
 * directory. The fixture gives a store whose identity is one device, and the tests create groups
 * in it, read them back and compare exact error texts, so a reworded message fails here. The error
 * paths are reached by a second store without an identity, by erasing a key and by asking for
 * groups that were not created. The membership questions are also tested on a hand-made list, with
 * no store.
 */
#include "core/rooms/groups.h"

#include <gtest/gtest.h>

#include "core/rooms/test_rooms.h"
#include "mls/codec.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using testing::make_room;
using testing::open_store;
using testing::person_id;
using testing::TempDir;

class RoomGroupsTest : public ::testing::Test {
 protected:
  // Members are initialized in the order they are declared: the store needs dir_ and me_ to exist
  // first, so it must stay last. It is also destroyed first, before the directory it lives in.
  RoomGroupsTest() : store_(open_store(dir_, "me", me_)) {}

  TempDir dir_;
  std::string me_ = person_id('a') + "/desk";
  store::Store store_;
};

TEST_F(RoomGroupsTest, CreatedGroupHasOnlyThisDeviceAndItsGroupInfoCarriesTheTree) {
  auto info = create_room_group(store_, "r1");
  ASSERT_TRUE(info) << info.error().message();
  auto message = mls::decode<mls::MlsMessage>(*info, "MLSMessage");
  ASSERT_TRUE(message) << message.error().text;
  ASSERT_EQ(message->wire_format(), mls::WireFormat::kGroupInfo);

  auto group = open_room_group_of(store_, "r1");
  ASSERT_TRUE(group) << group.error().message();
  EXPECT_EQ(group->group_id(), to_bytes("r1"));
  EXPECT_EQ(group->epoch(), 0u);
  EXPECT_EQ(group_identities(*group), std::vector<std::string>{me_});
  EXPECT_EQ(*room_group_epoch(store_, "r1"), 0u);

  // A second group under the same id would throw the first one's keys away.
  auto again = create_room_group(store_, "r1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "store: create room: create group: the group is already stored");
}

TEST_F(RoomGroupsTest, OwnSignerNeedsTheIdentityAndItsKeyPair) {
  auto own = rooms::own_signer(store_);
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(own->identity, me_);
  EXPECT_EQ(own->signer.public_key, own->signature_key);
  EXPECT_EQ(own->credential, mls::basic_credential(me_));

  auto bare = store::Store::open(dir_.path() / "bare.db", store::testing::test_key(), false);
  ASSERT_TRUE(bare);
  EXPECT_EQ(rooms::own_signer(*bare).error().message(), "store: this store has no identity yet");
  EXPECT_EQ(create_room_group(*bare, "r1").error().message(), "store: this store has no identity yet");

  // The own_identity row stays, so own_signer passes its first lookup and fails at the second,
  // where the key is loaded.
  ASSERT_TRUE(store_.mls().storage().erase(mls::StorageKind::kSignatureKey, own->signature_key));
  EXPECT_EQ(rooms::own_signer(store_).error().message(),
            "store: the signature key is missing from the store");
}

TEST_F(RoomGroupsTest, RoomGroupsRowWinsOverTheRoomIdAndMissingGroupsAreNamedInHex) {
  EXPECT_EQ(*query_room_group_id(store_, "r1"), to_bytes("r1"));
  auto none = open_room_group(store_, "r1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(*none);
  // 7231 is "r1" in hex: "r" is 72 and "1" is 31.
  EXPECT_EQ(open_room_group_of(store_, "r1").error().message(),
            "store: the room's MLS group 7231 is not in this store");
  // An empty id prints as nothing, which leaves two spaces in a row in the expected text.
  EXPECT_EQ(open_room_group_by_id(store_, Bytes{}).error().message(),
            "store: the room's MLS group  is not in this store");
  EXPECT_EQ(*room_member_identities(store_, "r1"), std::vector<std::string>{});

  // The group is stored under "g2" and the row below points room r1 at it: x'6732' is the two
  // bytes of "g2". Loading r1 must now give that group.
  ASSERT_TRUE(create_room_group(store_, "g2"));
  store::testing::exec(store_.connection(), "INSERT INTO rooms (id, name) VALUES ('r1', 'r1')");
  store::testing::exec(store_.connection(),
                       "INSERT INTO room_groups (room, group_id) VALUES ('r1', x'6732')");
  EXPECT_EQ(*query_room_group_id(store_, "r1"), to_bytes("g2"));
  auto joined = open_room_group(store_, "r1");
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->group_id(), to_bytes("g2"));
  EXPECT_EQ(*room_member_identities(store_, "r1"), std::vector<std::string>{me_});
  // The group exists but has no pending commit, so this is an empty list and not an error.
  EXPECT_EQ(*room_pending_newcomers(store_, "r1"), std::vector<std::string>{});
}

TEST(RoomMembersTest, MembershipQuestions) {
  const std::string p = person_id('1');
  const std::string q = person_id('2');
  const std::string agent = p + "/agent.0123456789ab.desk";
  // One identity is listed twice and one has no slash, so the questions must cope with repeats and
  // with text that is not a device or agent identity.
  const Members members{{q + "/laptop", p + "/desk", agent, "no identity", p + "/desk"}};

  struct Row {
    const char* name;
    std::string question;
    bool person = false;
    bool member = false;
  };
  // Each text is asked both as a person and as a full identity, which shows that the two questions
  // do not answer for each other.
  const Row rows[] = {
      {"a person with a device", p, true, false},
      {"a device identity", p + "/desk", false, true},
      {"an agent identity", agent, false, true},
      {"a person's prefix is not the person", p.substr(0, 31), false, false},
      // The whole text counts as the person when it holds no "/".
      {"text without a slash", "no identity", true, true},
      {"another device of a member", p + "/phone", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(members.person_has_member(row.question), row.person);
    EXPECT_EQ(members.is_member(row.question), row.member);
  }
  EXPECT_EQ(members.agent_member_of(p, "0123456789ab"), agent);
  EXPECT_EQ(members.agent_member_of(q, "0123456789ab"), std::nullopt);
  // The id differs from the member's in its last character, so a match on part of the id would
  // fail here.
  EXPECT_EQ(members.agent_member_of(p, "0123456789ac"), std::nullopt);

  // The byte ff can't occur in valid UTF-8 and becomes the three bytes of U+FFFD. The expected
  // literal is split because "\xbdb" would be read as one longer hex escape.
  EXPECT_EQ(bytes_to_text(Bytes{'a', 0xff, 'b'}),
            "a\xef\xbf\xbd"
            "b");
}

TEST_F(RoomGroupsTest, MemberQuestionsOverALoadedGroupOutliveIt) {
  store::RoomRoles roles;
  roles.owner = person_id('a');
  make_room(store_, "r1", roles);
  // Declared outside the block so that the group is destroyed before the questions are asked; a
  // reference into the group would dangle by then.
  RoomMemberQuestions questions;
  {
    auto group = open_room_group_of(store_, "r1");
    ASSERT_TRUE(group);
    questions = member_questions(*group);
  }
  EXPECT_TRUE(questions.person_has_member(person_id('a')));
  EXPECT_TRUE(questions.is_member(me_));
  EXPECT_FALSE(questions.is_member(person_id('b') + "/desk"));
  EXPECT_EQ(questions.agent_member_of(person_id('a'), "0123456789ab"), std::nullopt);
}

}  // namespace
}  // namespace nolvane::core::rooms
