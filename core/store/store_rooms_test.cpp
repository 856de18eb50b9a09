/*
 * Checks the questions asked about a room: who its members and agents are, whether an identity
 * holds a leaf, whether the device must rejoin, and which marks close the room. The answers join
 * two sources, rows in the store's tables and the MLS group of the room, and the tests vary the
 * two separately. Most groups are placed directly in the fake MLS port's map, under the bytes of a
 * group id. The last test opens a store with the real port instead, because it needs stored bytes
 * that fail to decode.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::exec;
using testing::kMe;
using testing::TempDir;
using testing::test_key;

// Runs over the fake MLS port, so a group holds exactly the identities a test puts in
// mls_->groups. The store gets an identity of the person kMe on the device laptop.
class StoreRoomsTest : public testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_identity(*store_, std::string(kMe) + "/laptop"));
  }
};

TEST_F(StoreRoomsTest, MembersAndAgentsFromTheGroup) {
  // The first two are one agent on two devices, so they must end up in a single entry; the third
  // is another agent of the same person.
  const std::string agent_a1 = std::string(kMe) + "/agent.0123456789ab.laptop";
  const std::string agent_a2 = std::string(kMe) + "/agent.0123456789ab.desktop";
  const std::string agent_b = std::string(kMe) + "/agent.00000000000b.laptop";
  // The list is deliberately mixed: an ordinary device and a string that is not an identity stand
  // between the agents, and neither may appear in the result of room_agents or make it fail.
  mls_->groups[to_bytes("g1")] =
      MlsGroupView{{agent_a1, "zed/phone", agent_b, agent_a2, "not an identity"}, true};
  mls_->groups[to_bytes("devices")] = MlsGroupView{{"b/x", "a/y"}, true};
  mls_->groups[to_bytes("ghost")] = MlsGroupView{{"a/y"}, true};
  for (const char* room : {"r1", "devices"}) {
    ASSERT_TRUE(insert_new_room(*store_, room, room, RoomRoles{.owner = std::string(kMe)}));
  }
  // Points r1 at the group stored as g1. The room devices gets no such row, so its group is looked
  // up under the room's own id.
  exec(conn(), "INSERT INTO room_groups (room, group_id) VALUES ('r1', x'6731')");

  auto members = room_members(*store_, "devices");  // found under the room id's bytes
  ASSERT_TRUE(members);
  // The group lists b/x first; members come back sorted.
  EXPECT_EQ(*members, (std::vector<std::string>{"a/y", "b/x"}));
  auto ghost = room_members(*store_, "ghost");  // a group, but no room row
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->empty());
  auto is_member = is_room_member(*store_, "ghost", "a/y");
  EXPECT_TRUE(is_member && !*is_member);

  auto none = room_agents(*store_, "devices");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto agents = room_agents(*store_, "r1");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  // Agents are ordered by agent id and not by their place in the group, where 0123456789ab comes
  // first.
  EXPECT_EQ((*agents)[0].agent, "00000000000b");
  EXPECT_EQ((*agents)[1].agent, "0123456789ab");
  EXPECT_EQ((*agents)[1].person, kMe);
  // The desktop precedes the laptop because members are sorted before they are gathered by agent;
  // the group lists the laptop first.
  EXPECT_EQ((*agents)[1].identities, (std::vector<std::string>{agent_a2, agent_a1}));  // member order
}

TEST_F(StoreRoomsTest, HoldsRoomLeafAsksTheListedRoomsStoredGroup) {
  mls_->groups[to_bytes("devices")] = MlsGroupView{{"b/x", "a/y"}, true};
  mls_->groups[to_bytes("ghost")] = MlsGroupView{{"a/y"}, true};
  ASSERT_TRUE(insert_new_room(*store_, "devices", "devices", RoomRoles{.owner = std::string(kMe)}));
  ASSERT_TRUE(insert_new_room(*store_, "empty", "empty", RoomRoles{.owner = std::string(kMe)}));
  struct Row {
    const char* room;
    const char* identity;
    bool holds;
  };
  // A yes takes three things together: a listed room, a stored group, and the exact identity among
  // its members.
  const Row rows[] = {
      {"devices", "a/y", true},  {"devices", "b/x", true},
      {"devices", "a/z", false},  // another device of a member's person
      {"devices", "a", false},    // a person is no identity
      {"ghost", "a/y", false},    // a stored group, but no listed room
      {"empty", "a/y", false},    // a listed room without a stored group
      {"missing", "a/y", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.room) + " " + row.identity);
    auto holds = holds_room_leaf(*store_, row.room, row.identity);
    // A missing room or group is an ordinary no, so the call has to succeed for each row.
    ASSERT_TRUE(holds) << holds.error().message();
    EXPECT_EQ(*holds, row.holds);
  }
}

TEST_F(StoreRoomsTest, RejoinStateNeedsAnActiveGroupAndNoRejoinMark) {
  mls_->groups[to_bytes("active")] = MlsGroupView{{"a/b"}, true};
  mls_->groups[to_bytes("inactive")] = MlsGroupView{{"a/b"}, false};
  // No rows are added to rooms: the answer rests on the group's active flag and the must_rejoin
  // mark. Both rooms start unmarked, so the difference between them comes from the flag.
  exec(conn(),
       "INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES ('active', 3, 0), ('inactive', 3, 0)");
  struct Case {
    const char* room;
    const char* before;  // a statement run first, or nothing
    bool in_group;
  };
  // The order matters, since statements of earlier cases stay in force. The fourth case marks the
  // active room and turns its answer to no; the fifth deletes that marked row, and the answer
  // becomes yes again.
  const Case cases[] = {
      {"active", nullptr, true},
      {"inactive", nullptr, false},
      {"missing", nullptr, false},
      {"active", "UPDATE room_sync SET must_rejoin = 1 WHERE room = 'active'", false},
      {"active", "DELETE FROM room_sync WHERE room = 'active'", true},  // no row: not marked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.room) + (c.before ? c.before : ""));
    if (c.before) exec(conn(), c.before);
    auto state = rejoin_state(*store_, c.room);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.in_group);
  }
}

TEST_F(StoreRoomsTest, RoomStateReadsEachMark) {
  // `want` is compared with the marks as read, and the fields after it with what the state derives
  // from them. Deleted or left means gone; a needed rejoin or a waiting repair means held back;
  // open needs a listed room that is neither. An unlisted room without marks is thus not gone and
  // yet not open.
  struct Row {
    const char* name;
    const char* room;
    std::vector<std::string> marks;  // statements run first
    RoomState want;
    bool gone;
    bool held_back;
    bool open;
    std::optional<std::string> reason;
  };
  // Marks are not cleared between rows, so each row uses a room id of its own.
  const Row rows[] = {
      {"listed, nothing marked", "plain", {}, {.listed = true}, false, false, true, std::nullopt},
      {"not listed", "ghost", {}, {}, false, false, false, std::nullopt},
      {"deleted",
       "deleted",
       {"INSERT INTO deleted_rooms (room, at) VALUES ('deleted', 1)"},
       {.listed = true, .deleted = true},
       true,
       false,
       false,
       std::string(kRoomDeletedReason)},
      {"left",
       "left",
       {"INSERT INTO left_rooms (room, at) VALUES ('left', 1)"},
       {.listed = true, .left = true},
       true,
       false,
       false,
       std::string(kRoomLeftReason)},
      // Deletion is the reason a row fails when both marks stand.
      {"deleted and left",
       "both",
       {"INSERT INTO deleted_rooms (room, at) VALUES ('both', 1)",
        "INSERT INTO left_rooms (room, at) VALUES ('both', 1)"},
       {.listed = true, .deleted = true, .left = true},
       true,
       false,
       false,
       std::string(kRoomDeletedReason)},
      {"must rejoin",
       "rejoin",
       {"UPDATE room_sync SET must_rejoin = 1 WHERE room = 'rejoin'"},
       {.listed = true, .must_rejoin = true},
       false,
       true,
       false,
       std::nullopt},
      {"waiting for a repair",
       "repair",
       {"INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
        "VALUES ('repair', 4, 1, x'00', 2, x'00', 'a/b')"},
       {.listed = true, .repair_waiting = true},
       false,
       true,
       false,
       std::nullopt},
      // The marks outlive the room's row.
      {"left and no longer listed",
       "gone",
       {"INSERT INTO left_rooms (room, at) VALUES ('gone', 1)"},
       {.left = true},
       true,
       false,
       false,
       std::string(kRoomLeftReason)},
  };
  // The rooms ghost and gone are left out because their rows test unlisted rooms. The listed ones
  // need a read position as well, or reading their state would fail as it does for plain at the
  // end.
  for (const char* room : {"plain", "deleted", "left", "both", "rejoin", "repair"}) {
    exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {std::string_view(room)});
    exec(conn(), "INSERT INTO room_sync (room, next_seq) VALUES (?1, 3)", {std::string_view(room)});
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const std::string& mark : row.marks) exec(conn(), mark);
    auto state = room_state(*store_, row.room);
    ASSERT_TRUE(state) << state.error().message();
    EXPECT_EQ(*state, row.want);
    EXPECT_EQ(state->gone(), row.gone);
    EXPECT_EQ(state->held_back(), row.held_back);
    EXPECT_EQ(state->open(), row.open);
    EXPECT_EQ(state->gone_reason(), row.reason);
  }

  // A held room always has a read position; one without is damage, not a
  // room that need not be rejoined. Once it is gone the position may go too.
  exec(conn(), "DELETE FROM room_sync WHERE room = 'plain'");
  auto lost = room_state(*store_, "plain");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "store: no read position for room plain");
  // This room still carries its mark in left_rooms, so the missing position is no error here.
  exec(conn(), "DELETE FROM room_sync WHERE room = 'left'");
  auto left = room_state(*store_, "left");
  ASSERT_TRUE(left) << left.error().message();
  EXPECT_TRUE(left->gone());
}

// A stored group that does not decode is a failure, not an empty room.
TEST(StoreRooms, DamagedGroupQuestionsFail) {
  TempDir dir;
  // Opened without the fake, so that groups are loaded through the real MLS storage.
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store);
  exec(store->connection(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  auto empty = room_members(*store, "r");  // no group stored
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Writes two bytes where the group of r would be stored. The same question that gave an empty
  // list above must now fail, since an empty answer would hide the damage.
  ASSERT_TRUE(store->mls().storage().write_secret(mls::StorageKind::kGroup, to_bytes("r"),
                                                  crypto::SecretBytes(Bytes{1, 2})));
  auto members = room_members(*store, "r");
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().message().starts_with("store: load room: ")) << members.error().message();
  auto elsewhere = room_members(*store, "not-here");  // not a room: answered before any group is read
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

}  // namespace
}  // namespace nolvane::core::store
