/*
 * Runs the room-side repair steps against a real store that each test opens anew with this
 * device's identity set. Rooms come from create_room, while rows of pending, waiting and synced
 * state are written by plain SQL, so that odd and damaged states can be set up directly. The
 * functions under test then run on the same connection, and the results are read back both by SQL
 * and through the group and query functions. Failures are matched by the start or the whole of
 * their message, so the error texts are part of what is fixed here.
 */
#include "core/rooms/repairs.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/rooms/test_rooms.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/test_support.h"
#include "mls/extensions.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using store::Connection;
using store::testing::count;
using store::testing::exec;
using testing::now_ms;

// The only member of every room made here, and also the sender of the completed repairs. Expected
// member lists and the empty left-out list depend on that.
constexpr const char* kOwnDevice = "0123456789abcdef0123456789abcdef/laptop";

class RoomRepairsTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the next line could use a store that was never opened.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_identity(*store_, kOwnDevice));
  }
  Store& store() { return *store_; }
  // A room made here; gives its GroupInfo.
  Bytes make_room(std::string_view room) {
    // With the same string passed twice, the MLS group id comes out as the room's own bytes.
    // ReadRepairGroupInfo expects that id, and CompleteOwnRepair looks for the old group under it.
    auto info = create_room(store(), room, room);
    // A gtest ASSERT cannot be used in a function that returns a value; the exception fails the
    // running test instead.
    if (!info) throw std::runtime_error(info.error().message());
    return *info;
  }
  std::string secret_places(std::string_view room) {
    // The inner select sorts the rows before they are joined. group_concat gives NULL when there
    // are no rows, which coalesce turns into an empty string.
    auto places = conn().query_one<std::string>(
        "SELECT coalesce(group_concat(seq), '') FROM (SELECT seq FROM repair_secrets WHERE room = ?1 ORDER "
        "BY seq)",
        {room}, [](const store::Row& r) { return r.text(0); });
    // An error text is returned in place of the list, so the failed comparison in the test prints
    // it.
    return places ? *places : places.error().message();
  }
};

// Only the three highest places of a room stay; a place saved again keeps
// the later row; other rooms keep theirs; a removed device has no secret.
TEST_F(RoomRepairsTest, SaveRepairSecret) {
  make_room("r");
  make_room("s");
  ASSERT_TRUE(save_repair_secret(store(), "s", 1, "x/1"));
  // The order is mixed on purpose: place 1 is saved after 3 and still goes when 4 arrives, so the
  // place number decides what stays and not the time of saving.
  for (std::int64_t place : {3, 1, 2, 4}) ASSERT_TRUE(save_repair_secret(store(), "r", place, "x/1"));
  EXPECT_EQ(secret_places("r"), "2,3,4");
  EXPECT_EQ(secret_places("s"), "1");
  ASSERT_TRUE(save_repair_secret(store(), "r", 4, "y/2"));
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM repair_secrets WHERE room = 'r' AND seq = 4 AND sender = 'y/2' "
                  "AND members = ?1 AND length(secret) = 32",
                  {fmt::format("[\"{}\"]", kOwnDevice)}),
            1);
  // The place is part of the secret.
  EXPECT_EQ(count(conn(), "SELECT count(DISTINCT secret) FROM repair_secrets WHERE room = 'r'"), 3);

  // Clearing `active` in the stored group puts this device in the state of one that was removed,
  // which makes the export of a secret fail.
  auto group = open_room_group_of(store(), "r");
  ASSERT_TRUE(group);
  group->active = 0;
  ASSERT_TRUE(save_room_group(store(), *group, "save"));
  auto refused = save_repair_secret(store(), "r", 9, "x/1");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("store: repair secret: ")) << refused.error().message();
  // The refused save at 9 must not have pruned anything: making room for it first would have
  // dropped place 2.
  EXPECT_EQ(secret_places("r"), "2,3,4");
}

TEST_F(RoomRepairsTest, ReadRepairGroupInfo) {
  const Bytes info = make_room("r");
  auto group = open_room_group_of(store(), "r");
  ASSERT_TRUE(group);

  auto read = read_repair_group_info(info);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->group_id, to_bytes("r"));
  EXPECT_EQ(read->epoch, 0u);
  EXPECT_EQ(read->members, std::vector<std::string>{kOwnDevice});
  // One byte is enough for the length prefix, as MLS writes lengths below 64 in a single byte; a
  // 32-byte tag gets the prefix 0x20.
  Bytes tag = {static_cast<std::uint8_t>(group->confirmation_tag.size())};
  tag.insert(tag.end(), group->confirmation_tag.begin(), group->confirmation_tag.end());
  EXPECT_EQ(read->confirmation_tag, tag);

  auto message = mls::decode<mls::MlsMessage>(info, "MLSMessage");
  ASSERT_TRUE(message);
  mls::GroupInfo treeless = std::get<mls::GroupInfo>(message->message);
  std::erase_if(treeless.extensions,
                [](const mls::Extension& e) { return e.extension_type == mls::ExtensionType::kRatchetTree; });
  mls::GroupInfo forged = std::get<mls::GroupInfo>(message->message);
  // One flipped bit leaves the message decodable and its tree present, so reading gets as far as
  // the signature check.
  forged.signature[0] ^= 1;
  auto signer = rooms::own_signer(store());
  ASSERT_TRUE(signer);
  // A key package is a valid MLSMessage of another kind: decoding succeeds and only the check of
  // the kind can refuse it.
  auto package = mls::build_key_package(signer->signer, signer->credential, false, now_ms());
  ASSERT_TRUE(package);

  struct Row {
    const char* name;
    Bytes entry;
    std::string error;
  };
  const Row rows[] = {
      {"garbage", Bytes{0xff, 0}, "store: the repair's GroupInfo: decode MLSMessage"},
      {"a key package", mls::key_package_message(package->key_package),
       "store: the repair entry is not a GroupInfo"},
      // Refused before any signature is checked.
      {"no member tree", mls::encode(mls::MlsMessage{treeless}),
       "store: the repair's GroupInfo carries no member tree"},
      {"a broken signature", mls::encode(mls::MlsMessage{forged}),
       "store: the repair's GroupInfo: verify GroupInfo: signature does not verify"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = read_repair_group_info(row.entry);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().message().starts_with(row.error)) << refused.error().message();
  }
}

// Each row is a room of its own with a started repair (a second group of
// this device) taken over at `seq`.
TEST_F(RoomRepairsTest, CompleteOwnRepair) {
  // `next_seq` is the room's read position before the repair, and nullopt means that the room has
  // no room_sync row. When `error` is set, the loop checks only the message, so the expected
  // values beside it are not compared.
  struct Row {
    const char* name;
    std::optional<std::int64_t> next_seq;
    std::int64_t at;
    std::int64_t seq;
    std::optional<Bytes> welcome;
    std::optional<std::string> added;
    std::string passed_over;  // places marked unreadable
    std::int64_t welcomes;
    std::string error;  // "{}" stands for the room
  };
  const Bytes welcome = {0x77};
  // Passed-over places run from the later of next_seq and at up to seq - 1. With next_seq 2, at 4
  // and seq 6 that is 4 and 5; with all three at 5 it is none. A Welcome is queued once per
  // newcomer, so two newcomers give two rows.
  const Row rows[] = {
      {"entry right at the next place", 5, 5, 5, std::nullopt, std::nullopt, "", 0, ""},
      {"entry three places later", 5, 5, 8, std::nullopt, std::nullopt, "5,6,7", 0, ""},
      {"secret place above the next place", 2, 4, 6, std::nullopt, std::nullopt, "4,5", 0, ""},
      {"no read position", std::nullopt, 3, 5, std::nullopt, std::nullopt, "3,4", 0, ""},
      {"no Welcome, newcomers listed", 5, 5, 6, std::nullopt, R"(["x/1"])", "5", 0, ""},
      {"a Welcome for two", 5, 5, 6, welcome, R"(["x/1","y/2"])", "5", 2, ""},
      {"a Welcome and no newcomers", 5, 5, 6, welcome, std::nullopt, "", 0,
       "store: the repair of {} has a Welcome but no newcomer recorded; it cannot be kept for delivery"},
      {"damaged newcomers", 5, 5, 6, welcome, "x/1", "", 0,
       "store: the repair's newcomers in {} are damaged: "},
  };
  auto signer = rooms::own_signer(store());
  ASSERT_TRUE(signer);
  // Rooms are numbered in row order, and the checks after the loop name r6, the row with a Welcome
  // and no newcomers. A row added before it shifts that number.
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string room = fmt::format("r{}", n++);
    const Bytes repair_id = to_bytes("repair-" + room);
    make_room(room);
    // Stores the second group without tying it to the room; the completion has to write the
    // room_groups row that is checked below.
    ASSERT_TRUE(mls::create_stored_group(store().mls().storage(), repair_id, signer->signer,
                                         signer->credential, now_ms()));
    // `added` goes in as raw text, which lets a row plant a value that is not JSON.
    exec(conn(),
         "INSERT INTO pending_repairs (room, group_id, at, welcome, added) VALUES (?1, ?2, ?3, ?4, ?5)",
         {room, repair_id, row.at, row.welcome, row.added});
    exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 1, NULL)", {room});
    // The left-out list comes from the members saved with the secret.
    exec(conn(),
         "INSERT INTO repair_secrets (room, seq, secret, members, sender) VALUES (?1, ?2, zeroblob(32), ?3, "
         "NULL)",
         {room, row.at, "[\"" + std::string(kOwnDevice) + "\"]"});
    if (row.next_seq) {
      exec(conn(), "UPDATE room_sync SET next_seq = ?2 WHERE room = ?1", {room, *row.next_seq});
    } else {
      exec(conn(), "DELETE FROM room_sync WHERE room = ?1", {room});
    }

    // The caller owns the transaction: the completion runs inside it, and dropping it uncommitted
    // undoes a failed row before the next one begins.
    auto tx = store::Transaction::begin(conn());
    ASSERT_TRUE(tx);
    auto done = complete_own_repair(store(), room, row.seq, row.at, kOwnDevice);
    if (!row.error.empty()) {
      ASSERT_FALSE(done);
      EXPECT_TRUE(done.error().message().starts_with(fmt::format(fmt::runtime(row.error), room)))
          << done.error().message();
      continue;  // rolled back with the transaction
    }
    ASSERT_TRUE(done) << done.error().message();
    ASSERT_TRUE(store::transaction_commit(*tx));
    const std::string reason = fmt::format("passed over: the room was repaired at {}", row.seq);
    auto places = conn().query_one<std::string>(
        "SELECT coalesce(group_concat(seq), '') FROM (SELECT seq FROM unreadable WHERE room = ?1 AND reason "
        "= ?2 "
        "ORDER BY seq)",
        {room, reason}, [](const store::Row& r) { return r.text(0); });
    ASSERT_TRUE(places);
    EXPECT_EQ(*places, row.passed_over);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM welcomes WHERE room = ?1 AND seq = ?2 AND bytes = x'77'",
                    {room, row.seq + 1}),
              row.welcomes);
    // left_out is '[]' because the one member saved with the secret, this device, is in the new
    // group too.
    EXPECT_EQ(count(conn(),
                    "SELECT count(*) FROM repairs WHERE room = ?1 AND seq = ?2 AND at = ?3 AND "
                    "left_out = '[]' AND by_identity = ?4",
                    {room, row.seq, row.at, kOwnDevice}),
              1);
    // The query returns next_seq itself, not a number of rows. In the row without a read position,
    // the completion must have created the room_sync row.
    EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = ?1 AND must_rejoin = 0", {room}),
              row.seq + 1);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM own_entries WHERE room = ?1 AND seq = ?2", {room, row.seq}),
              1);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_groups WHERE room = ?1 AND group_id = ?2",
                    {room, repair_id}),
              1);
    EXPECT_EQ(count(conn(),
                    "SELECT (SELECT count(*) FROM pending_repairs WHERE room = ?1) + "
                    "(SELECT count(*) FROM room_trust WHERE room = ?1)",
                    {room}),
              0);
    // Despite its name, `old` is what the room opens now, the repair group. The replaced group's
    // state, stored under the room's name, must be gone.
    auto old = open_room_group(store(), room);
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->has_value());
    EXPECT_EQ((*old)->group_id(), repair_id);
    auto old_state = store().mls().load_group(to_bytes(room));
    ASSERT_TRUE(old_state);
    EXPECT_FALSE(old_state->has_value());
  }
  // A failed completion left its room as it was.
  auto pending = query_pending_repair(store(), "r6");
  // r6 failed after its rows were planted, so its pending row is back, and its NULL `added` reads
  // as an empty list.
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->has_value());
  EXPECT_TRUE((*pending)->added.empty());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_groups WHERE room = 'r6'"), 0);
  auto none = query_pending_repair(store(), "nowhere");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(RoomRepairsTest, ReadWaitingRepairRow) {
  make_room("r");
  make_room("s");
  // SQLite keeps 'two' as text even in an integer column, since it cannot be converted, so the row
  // reader has to check the type itself. Columns count from 0, which makes epoch number 3.
  exec(conn(),
       "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) VALUES "
       "('r', 9, 5, x'01', 2, x'0203', 'x/1'), ('s', 9, 5, x'01', 'two', x'02', 'x/1')");
  constexpr const char* kSql =
      "SELECT seq, at, group_id, epoch, confirmation_tag, by_identity FROM waiting_repairs WHERE room = ?1";
  auto row = conn().query_one<WaitingRepair>(kSql, {"r"}, read_waiting_repair_row);
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(*row, (WaitingRepair{9, 5, Bytes{1}, 2, Bytes{2, 3}, "x/1"}));
  auto damaged = conn().query_one<WaitingRepair>(kSql, {"s"}, read_waiting_repair_row);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().message(), "store: column 3 (epoch) holds text, not an integer");
  // query_one treats a missing row as an error, so a room that waits for nothing does not yield an
  // empty WaitingRepair.
  auto missing = conn().query_one<WaitingRepair>(kSql, {"t"}, read_waiting_repair_row);
  ASSERT_FALSE(missing);
}

}  // namespace
}  // namespace nolvane::core::rooms
