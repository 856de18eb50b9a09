// A private chat made on this device: its rows, its group, and forgetting
// an unopened one.
#include <gtest/gtest.h>

#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/mls_storage.h"
#include "core/store/new_room.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "mls/group.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using store::Store;
using store::StoreError;
using store::testing::count;
using store::testing::exec;
using store::testing::open_real;
using store::testing::TempDir;
using store::testing::test_key;

// kMe sorts before kYou. The test of the stored pair depends on that order.
constexpr const char* kMe = "0123456789abcdef0123456789abcdef";
constexpr const char* kYou = "fedcba9876543210fedcba9876543210";

// Runs on a store whose MLS side is a fake that keeps its groups in a map, so a test can look
// there directly to see whether a group was made or dropped.
class PrivateChatTest : public store::testing::FakeStoreTest {
 protected:
  void SetUp() override {
    FakeStoreTest::SetUp();
    // A fatal assertion in the base SetUp only leaves that function. Without this check the next
    // line would go on with a store that may not have been opened.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_identity(*store_, std::string(kMe) + "/laptop"));
  }
  // Adds up the room's rows in six tables, so 0 proves that none of them mentions the room.
  // Messages and the outbox are not counted.
  std::int64_t rows_of(const std::string& room) {
    std::int64_t n = 0;
    for (const char* sql :
         {"SELECT count(*) FROM private_starts WHERE room = ?1",
          "SELECT count(*) FROM room_roles WHERE room = ?1", "SELECT count(*) FROM room_sync WHERE room = ?1",
          "SELECT count(*) FROM room_names WHERE room = ?1",
          "SELECT count(*) FROM room_trust WHERE room = ?1", "SELECT count(*) FROM rooms WHERE id = ?1"}) {
      n += count(conn(), sql, {room});
    }
    return n;
  }
};

TEST_F(PrivateChatTest, PrivateChatStartsConfirmedAndLast) {
  store::RoomRoles owned;
  owned.owner = kMe;
  ASSERT_TRUE(store::insert_new_room(*store_, "older", "older", owned));
  // An unconfirmed room for contrast: the new chat has to read as confirmed without changing this
  // one.
  exec(conn(), "INSERT INTO room_trust (room, confirmed) VALUES ('older', 0)");
  // The same person twice is an error, and the row count below shows that the attempt leaves
  // nothing half made.
  auto same = create_private_chat(*store_, "pc", kMe, kMe);
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(), "store: a private chat needs two different people");
  EXPECT_EQ(rows_of("pc"), 0);

  // The two people are given in reverse order here, to show that the stored pair does not depend
  // on the order of the arguments.
  auto info = create_private_chat(*store_, "pc", kYou, kMe);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, to_bytes("group info"));
  EXPECT_EQ(mls_->groups.count(to_bytes("pc")), 1u);
  auto ids = room_ids(*store_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"older", "pc"}));
  auto confirmed = room_confirmed(*store_, "pc");
  EXPECT_TRUE(confirmed && *confirmed);
  auto older = room_confirmed(*store_, "older");
  EXPECT_TRUE(older && !*older);
  auto unknown = room_confirmed(*store_, "nowhere");  // no trust row counts as confirmed
  EXPECT_TRUE(unknown && *unknown);
  // The expected JSON pair in sorted order, kMe first, although the call above named kYou first.
  const std::string sorted_pair = std::string("[\"") + kMe + "\",\"" + kYou + "\"]";
  // A private chat has no owner and no admins in its roles row. The two people stand only in the
  // private column.
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM room_roles WHERE room = 'pc' AND owner = '' AND admins = '[]' AND "
                  "private = ?1 AND at_seq = 0 AND member_gen = 0",
                  {sorted_pair}),
            1);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM private_starts WHERE room = 'pc' AND person = ?1", {kMe}), 1);
  // A read position of 0 means nothing has been read yet, one of the conditions for forgetting the
  // chat.
  EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = 'pc'"), 0);
}

// Each case puts one single obstacle into a fresh room and expects the drop to be refused with
// rows and group untouched. A last room without any obstacle is then forgotten completely.
TEST_F(PrivateChatTest, OnlyAnUnopenedStartIsForgotten) {
  struct Case {
    const char* name;
    const char* history;  // makes the room hold history, or nothing
  };
  // The last case removes a row instead of adding one: a missing read position is not taken as 0
  // but blocks the drop just as history does.
  const Case cases[] = {
      {"a stored message",
       "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES ('m', ?1, 'p/d', "
       "'person', 1, '')"},
      {"a read place", "UPDATE room_sync SET next_seq = 1 WHERE room = ?1"},
      {"an outbox row",
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('o', ?1, 'message', x'00', 1)"},
      {"no read position", "DELETE FROM room_sync WHERE room = ?1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for every case, room0 to room3, because the refused ones stay in the store.
    const std::string room = "room" + std::to_string(n++);
    ASSERT_TRUE(create_private_chat(*store_, room, kMe, kYou));
    exec(conn(), c.history, {room});
    // Counted after the case's statement, which may itself change the sum: deleting the room_sync
    // row lowers it by one.
    const std::int64_t before = rows_of(room);
    auto dropped = drop_unopened_room(*store_, room);
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), StoreError::Kind::Refused);
    EXPECT_EQ(dropped.error().message(),
              "refused: room " + room + " holds history; only an unopened start is forgotten");
    EXPECT_EQ(rows_of(room), before);
    EXPECT_EQ(mls_->groups.count(to_bytes(room)), 1u);
  }
  ASSERT_TRUE(create_private_chat(*store_, "fresh", kMe, kYou));
  // A name is no history. It does not block the drop, and its row has to go with the others.
  exec(conn(), "INSERT INTO room_names (room, name) VALUES ('fresh', 'Us')");
  ASSERT_TRUE(drop_unopened_room(*store_, "fresh"));
  EXPECT_EQ(rows_of("fresh"), 0);
  EXPECT_EQ(mls_->groups.count(to_bytes("fresh")), 0u);
  // The drop must not leave a transaction open on the connection.
  EXPECT_FALSE(conn().in_transaction());
}

TEST_F(PrivateChatTest, MarksKeepTheirFirstTimeAndEndPrivateStarts) {
  ASSERT_TRUE(create_private_chat(*store_, "pc", kMe, kYou));
  ASSERT_TRUE(mark_room_left(*store_, "pc", 10));
  // The second mark succeeds but keeps the first time, so the row still says 10 and not 20.
  ASSERT_TRUE(mark_room_left(*store_, "pc", 20));
  EXPECT_EQ(count(conn(), "SELECT at FROM left_rooms WHERE room = 'pc'"), 10);
  // Marking the room as left also removed its private start.
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM private_starts"), 0);
  auto left = has_left_room(*store_, "pc");
  EXPECT_TRUE(left && *left);
  ASSERT_TRUE(unmark_room_left(*store_, "pc"));
  left = has_left_room(*store_, "pc");
  EXPECT_TRUE(left && !*left);
  ASSERT_TRUE(mark_room_deleted(*store_, "pc", 5));
  ASSERT_TRUE(mark_room_deleted(*store_, "pc", 6));
  EXPECT_EQ(count(conn(), "SELECT at FROM deleted_rooms WHERE room = 'pc'"), 5);
  auto deleted = is_room_deleted(*store_, "pc");
  EXPECT_TRUE(deleted && *deleted);

  // The repeated a/1 is stored once, so three names make two rows.
  ASSERT_TRUE(set_room_removals(*store_, "pc", {"a/1", "b/2", "a/1"}));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_removals WHERE room = 'pc'"), 2);
  auto removed = is_removed_from_room(*store_, "pc", "b/2");
  EXPECT_TRUE(removed && *removed);
  // Setting replaces the whole list, and an empty one clears it.
  ASSERT_TRUE(set_room_removals(*store_, "pc", {}));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_removals"), 0);
}

// The MLS state lives in the store file: signer, group and the migration
// record survive a reopen, and the private chat's group answers membership.
TEST(PrivateChatMlsTest, SignerAndGroupLiveInTheStoreFile) {
  // Uses the real MLS storage instead of the fake, so the group and signer have to survive in the
  // file itself.
  TempDir dir;
  const auto path = dir.path() / "s.db";
  const std::string me = std::string(kMe) + "/laptop";
  Bytes public_key;
  {
    Store store = open_real(path, false);
    auto pk = set_identity(store, me);
    ASSERT_TRUE(pk) << pk.error().message();
    public_key = *pk;
    auto info = create_private_chat(store, "pc", kMe, kYou);
    ASSERT_TRUE(info) << info.error().message();
    // With real MLS the returned bytes are a complete MLSMessage that holds a GroupInfo.
    auto message = mls::decode<mls::MlsMessage>(*info, "group info");
    ASSERT_TRUE(message);
    EXPECT_EQ(message->wire_format(), mls::WireFormat::kGroupInfo);
  }
  // The first store was closed at the end of the block above, so everything from here on is read
  // back from the file.
  Store store = open_real(path, true);
  // One row per storage version. Reopening must not record a migration a second time.
  EXPECT_EQ(count(store.connection(), "SELECT count(*) FROM mls_migrations"), store::kMlsStorageVersion);
  auto signer = store::own_signer(store);
  ASSERT_TRUE(signer) << signer.error().message();
  EXPECT_EQ(signer->first, me);
  EXPECT_EQ(signer->second.public_key, public_key);
  // The stored seed has to yield the stored public key. Otherwise this device's signatures would
  // not verify under the key others know.
  EXPECT_EQ(crypto::ed25519_from_seed(signer->second.seed.view()).public_key, public_key);

  auto members = room_members(store, "pc");
  ASSERT_TRUE(members) << members.error().message();
  // Creating the chat puts only this device into the group. The other person is in the roles but
  // not yet a member.
  EXPECT_EQ(*members, std::vector<std::string>{me});
  auto member = is_room_member(store, "pc", me);
  ASSERT_TRUE(member);
  EXPECT_TRUE(*member);
  auto rejoin = rejoin_state(store, "pc");
  ASSERT_TRUE(rejoin);
  EXPECT_TRUE(*rejoin);

  ASSERT_TRUE(drop_unopened_room(store, "pc"));
  // Loading a dropped group succeeds with an empty result, so absence is not an error here.
  auto gone = store.mls().load_group(to_bytes("pc"));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  // The first drop removed the read position too, so a second one is refused in the same words as
  // a room with history.
  auto again = drop_unopened_room(store, "pc");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "refused: room pc holds history; only an unopened start is forgotten");
}

}  // namespace
}  // namespace nolvane::core::rooms
