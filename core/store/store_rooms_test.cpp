#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

constexpr const char* kMe = "0123456789abcdef0123456789abcdef";
constexpr const char* kYou = "fedcba9876543210fedcba9876543210";

class StoreRoomsTest : public testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(store_->set_identity(std::string(kMe) + "/laptop"));
  }
  std::int64_t rows_of(const std::string& room) {
    std::int64_t n = 0;
    for (const char* sql : {"SELECT count(*) FROM private_starts WHERE room = ?1",
                            "SELECT count(*) FROM room_roles WHERE room = ?1",
                            "SELECT count(*) FROM room_sync WHERE room = ?1",
                            "SELECT count(*) FROM room_names WHERE room = ?1",
                            "SELECT count(*) FROM room_trust WHERE room = ?1", "SELECT count(*) FROM rooms WHERE id = ?1"}) {
      n += count(conn(), sql, {room});
    }
    return n;
  }

};

TEST_F(StoreRoomsTest, PrivateChatStartsConfirmedAndLast) {
  exec(conn(), "INSERT INTO rooms (id, name) VALUES ('older', 'older')");
  exec(conn(), "INSERT INTO room_trust (room, confirmed) VALUES ('older', 0)");
  auto same = store_->create_private_chat("pc", kMe, kMe);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "store: a private chat needs two different people");
  EXPECT_EQ(rows_of("pc"), 0);

  auto info = store_->create_private_chat("pc", kYou, kMe);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, to_bytes("group info"));
  EXPECT_EQ(mls_->groups.count(to_bytes("pc")), 1u);
  auto ids = store_->room_ids();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"older", "pc"}));
  auto confirmed = store_->room_confirmed("pc");
  EXPECT_TRUE(confirmed && *confirmed);
  auto older = store_->room_confirmed("older");
  EXPECT_TRUE(older && !*older);
  auto unknown = store_->room_confirmed("nowhere");  // no trust row counts as confirmed
  EXPECT_TRUE(unknown && *unknown);
  const std::string sorted_pair = std::string("[\"") + kMe + "\",\"" + kYou + "\"]";
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM room_roles WHERE room = 'pc' AND owner = '' AND admins = '[]' AND "
                  "private = ?1 AND at_seq = 0 AND member_gen = 0",
                  {sorted_pair}),
            1);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM private_starts WHERE room = 'pc' AND person = ?1", {kMe}), 1);
  EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = 'pc'"), 0);
}

TEST_F(StoreRoomsTest, OnlyAnUnopenedStartIsForgotten) {
  struct Case {
    const char* name;
    const char* history;  // makes the room hold history, or nothing
  };
  const Case cases[] = {
      {"a stored message",
       "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES ('m', ?1, 'p/d', 'person', 1, '')"},
      {"a read place", "UPDATE room_sync SET next_seq = 1 WHERE room = ?1"},
      {"an outbox row",
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('o', ?1, 'message', x'00', 1)"},
      {"no read position", "DELETE FROM room_sync WHERE room = ?1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string room = "room" + std::to_string(n++);
    ASSERT_TRUE(store_->create_private_chat(room, kMe, kYou));
    exec(conn(), c.history, {room});
    const std::int64_t before = rows_of(room);
    auto dropped = store_->drop_unopened_room(room);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), StoreError::Kind::Refused);
    EXPECT_EQ(dropped.error().message(), "refused: room " + room + " holds history; only an unopened start is forgotten");
    EXPECT_EQ(rows_of(room), before);
    EXPECT_EQ(mls_->groups.count(to_bytes(room)), 1u);
  }
  ASSERT_TRUE(store_->create_private_chat("fresh", kMe, kYou));
  exec(conn(), "INSERT INTO room_names (room, name) VALUES ('fresh', 'Us')");
  ASSERT_TRUE(store_->drop_unopened_room("fresh"));
  EXPECT_EQ(rows_of("fresh"), 0);
  EXPECT_EQ(mls_->groups.count(to_bytes("fresh")), 0u);
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(StoreRoomsTest, MarksKeepTheirFirstTimeAndEndPrivateStarts) {
  ASSERT_TRUE(store_->create_private_chat("pc", kMe, kYou));
  ASSERT_TRUE(store_->mark_room_left("pc", 10));
  ASSERT_TRUE(store_->mark_room_left("pc", 20));
  EXPECT_EQ(count(conn(), "SELECT at FROM left_rooms WHERE room = 'pc'"), 10);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM private_starts"), 0);
  auto left = store_->has_left_room("pc");
  EXPECT_TRUE(left && *left);
  ASSERT_TRUE(store_->unmark_room_left("pc"));
  left = store_->has_left_room("pc");
  EXPECT_TRUE(left && !*left);
  ASSERT_TRUE(store_->mark_room_deleted("pc", 5));
  ASSERT_TRUE(store_->mark_room_deleted("pc", 6));
  EXPECT_EQ(count(conn(), "SELECT at FROM deleted_rooms WHERE room = 'pc'"), 5);
  auto deleted = store_->is_room_deleted("pc");
  EXPECT_TRUE(deleted && *deleted);

  ASSERT_TRUE(store_->set_room_removals("pc", {"a/1", "b/2", "a/1"}));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_removals WHERE room = 'pc'"), 2);
  auto removed = store_->is_removed_from_room("pc", "b/2");
  EXPECT_TRUE(removed && *removed);
  ASSERT_TRUE(store_->set_room_removals("pc", {}));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_removals"), 0);
}

TEST_F(StoreRoomsTest, MembersAndAgentsFromTheGroup) {
  const std::string agent_a1 = std::string(kMe) + "/agent.0123456789ab.laptop";
  const std::string agent_a2 = std::string(kMe) + "/agent.0123456789ab.desktop";
  const std::string agent_b = std::string(kMe) + "/agent.00000000000b.laptop";
  mls_->groups[to_bytes("g1")] = MlsGroupView{{agent_a1, "zed/phone", agent_b, agent_a2, "not an identity"}, true};
  mls_->groups[to_bytes("devices")] = MlsGroupView{{"b/x", "a/y"}, true};
  mls_->groups[to_bytes("ghost")] = MlsGroupView{{"a/y"}, true};
  exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r1', 'r1'), ('devices', 'devices')");
  exec(conn(), "INSERT INTO room_groups (room, group_id) VALUES ('r1', x'6731')");

  auto members = store_->room_members("devices");  // found under the room id's bytes
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<std::string>{"a/y", "b/x"}));
  auto ghost = store_->room_members("ghost");  // a group, but no room row
  ASSERT_TRUE(ghost);
  EXPECT_TRUE(ghost->empty());
  auto is_member = store_->is_room_member("ghost", "a/y");
  EXPECT_TRUE(is_member && !*is_member);

  auto none = store_->room_agents("devices");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto agents = store_->room_agents("r1");
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  EXPECT_EQ((*agents)[0].agent, "00000000000b");
  EXPECT_EQ((*agents)[1].agent, "0123456789ab");
  EXPECT_EQ((*agents)[1].person, kMe);
  EXPECT_EQ((*agents)[1].identities, (std::vector<std::string>{agent_a2, agent_a1}));  // member order
}

TEST_F(StoreRoomsTest, RejoinStateNeedsAnActiveGroupAndNoRejoinMark) {
  mls_->groups[to_bytes("active")] = MlsGroupView{{"a/b"}, true};
  mls_->groups[to_bytes("inactive")] = MlsGroupView{{"a/b"}, false};
  exec(conn(), "INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES ('active', 3, 0), ('inactive', 3, 0)");
  struct Case {
    const char* room;
    const char* before;  // a statement run first, or nothing
    bool in_group;
  };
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
    auto state = store_->rejoin_state(c.room);
    ASSERT_TRUE(state);
    EXPECT_EQ(*state, c.in_group);
  }
}

// A stored group that does not decode is a failure, not an empty room.
TEST(StoreRooms, DamagedGroupQuestionsFail) {
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store);
  exec(store->connection(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  auto empty = store->room_members("r");  // no group stored
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  ASSERT_TRUE(store->mls().storage().write(mls::StorageKind::kGroup, to_bytes("r"), Bytes{1, 2}));
  auto members = store->room_members("r");
  ASSERT_FALSE(members);
  EXPECT_TRUE(members.error().message().starts_with("store: load room: ")) << members.error().message();
  auto elsewhere = store->room_members("not-here");  // not a room: answered before any group is read
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere->empty());
}

}  // namespace
}  // namespace nolvane::core::store
