/*
 * Runs room repairs against real stores: a device starts a repair from a secret it kept for one
 * place, finishes it once the entry is placed, and another device joins from the Welcome. The
 * fixture tests feed bad input to each step and then check that refusals leave the tables as they
 * were. The last test carries one repair through start, finish, waiting, join and messages between
 * devices. State passes between steps through each device's database, so the order start, finish
 * or drop, and waiting row before join, matters throughout.
 */
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/repairs.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"

namespace nolvane::core::store {
namespace {

using rooms::testing::kAlicePerson;
using rooms::testing::now_ms;
using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

// One device with its own store.
class Device {
 public:
  // Failures throw here because gtest's ASSERT macros return from the function and cannot be used
  // in a constructor. The same holds for the helpers below that return a value.
  explicit Device(std::string identity) : identity_(std::move(identity)) {
    store_.emplace(store::testing::open_real(dir_.path() / "s.db"));
    if (!set_identity(*store_, identity_)) throw std::runtime_error("identity");
  }
  Store& store() { return *store_; }
  Connection& conn() { return store_->connection(); }
  const std::string& identity() const { return identity_; }

  // A room made here, as room creation makes it.
  void make_room(std::string_view room) {
    // The name is passed twice. A room made this way has a group whose id is the bytes of its
    // name, which later tests rely on when they look up the group "r".
    auto info = rooms::create_room(store(), room, room);
    ASSERT_TRUE(info) << info.error().message();
  }
  Bytes key_package() {
    auto bytes = make_last_resort_key_package(*store_);
    if (!bytes) throw std::runtime_error(bytes.error().message());
    return *bytes;
  }
  mls::GroupState group(std::string_view room) {
    auto group = rooms::open_room_group_of(store(), room);
    if (!group) throw std::runtime_error(group.error().message());
    return std::move(*group);
  }
  // A failed ASSERT here ends only this helper, so the calling test goes on with the failure
  // recorded.
  void save(const mls::GroupState& group) {
    auto saved = rooms::save_room_group(store(), group, "save");
    ASSERT_TRUE(saved) << saved.error().message();
  }
  mls::Signer signer() { return std::move(rooms::own_signer(store())->signer); }
  // Serves as a before-and-after measure: a refused call that stored or removed a net row of MLS
  // state changes this number.
  std::int64_t mls_rows() { return count(conn(), "SELECT count(*) FROM mls_storage"); }

 private:
  // Declared before store_, so it is built first and destroyed last: the database opens inside an
  // existing directory and is closed before the directory object goes.
  TempDir dir_;
  // Empty until the constructor body fills it. The accessors dereference it without a check, which
  // holds because the constructor either fills it or throws.
  std::optional<Store> store_;
  std::string identity_;
};

// Only the person part of an identity; tests append a slash and a device name, as in "/laptop", to
// get a full one.
constexpr const char* kBobPerson = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr const char* kCarolPerson = "cccccccccccccccccccccccccccccccc";

// Ignores its arguments and accepts every member, so a refusal in a test that passes it must come
// from some other check.
const rooms::SeenPairCheck kAllVouched = [](std::string_view, BytesView, bool) { return true; };

// Alice alone in room "r", holding the repair secret of place 5; Bob only
// offers key packages.
class StoreRepairsTest : public ::testing::Test {
 protected:
  // The secret is saved while Alice is the only member, so the members kept with it are just her.
  // A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    alice_.make_room("r");
    auto saved = rooms::save_repair_secret(alice_.store(), "r", 5, alice_.identity());
    ASSERT_TRUE(saved) << saved.error().message();
  }
  // Counts the whole table, not just room "r", so a row left under another room name would show
  // too.
  std::int64_t pending_rows() { return count(alice_.conn(), "SELECT count(*) FROM pending_repairs"); }

  Device alice_{std::string(kAlicePerson) + "/desk"};
  Device bob_{std::string(kBobPerson) + "/laptop"};
};

// Every refused start leaves no pending row and no MLS state behind.
TEST_F(StoreRepairsTest, StartRefusals) {
  const Bytes package = bob_.key_package();
  // A well-formed MLS message of the wrong kind. It gets past decoding and must be turned away by
  // the check on the message type, unlike the three loose bytes in the table below.
  const Bytes group_info = *rooms::create_room_group(bob_.store(), "other");
  mls::KeyPackage broken = *mls::read_key_package_message(bob_.key_package());
  // Flips the lowest bit of one signature byte. The package still encodes and decodes with the
  // same length, so only the signature check can catch it.
  broken.signature[0] ^= 1;
  const Bytes forged = mls::key_package_message(broken);
  struct Row {
    const char* name;
    std::int64_t at;
    std::vector<Bytes> packages;
    std::string error;
  };
  // Each row has one thing wrong: the first uses a good package at a place without a secret, the
  // others use place 5, where the secret exists, so the package list is what fails.
  const Row rows[] = {
      {"no secret kept for the place",
       4,
       {package},
       "store: no repair secret for r at place 4: this device was not in the room just before that key "
       "change"},
      {"nobody added", 5, {}, "store: the repair of r added nobody, so it has no Welcome"},
      // The bad package comes second: the good one before it is not kept.
      {"a GroupInfo among the packages", 5, {package, group_info}, "store: not a key package"},
      {"bytes that are no message", 5, {Bytes{1, 2, 3}}, "store: not an MLS message: decode MLSMessage"},
      {"a package whose signature fails", 5, {forged}, "store: the key package does not check out: "},
  };
  // One baseline serves the whole loop, because every row must leave the count unchanged for the
  // next.
  const std::int64_t mls_rows = alice_.mls_rows();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto started = rooms::start_repair(alice_.store(), "r", row.at, row.packages);
    ASSERT_FALSE(started);
    // Compared as a prefix because the text for the failing signature goes on after its colon with
    // a reason this test does not pin down.
    EXPECT_TRUE(started.error().message().starts_with(row.error)) << started.error().message();
    EXPECT_EQ(pending_rows(), 0);
    EXPECT_EQ(alice_.mls_rows(), mls_rows);
  }
}

// A start is pending until dropped; a second start waits for that, and each
// start makes a new random group id. Dropping a repair whose group is gone
// still succeeds.
TEST_F(StoreRepairsTest, StartTwiceAndDrop) {
  Store& store = alice_.store();
  auto first = rooms::start_repair(store, "r", 5, {bob_.key_package()});
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->group_id.size(), 16u);
  // The pending row must hold exactly what the caller was given, the Welcome included, plus the
  // added identities as a JSON list, here one element with Bob's identity.
  EXPECT_EQ(count(alice_.conn(),
                  "SELECT count(*) FROM pending_repairs WHERE room = 'r' AND at = 5 AND group_id = ?1 "
                  "AND welcome = ?2 AND added = ?3",
                  {first->group_id, first->welcome, "[\"" + bob_.identity() + "\"]"}),
            1);
  // The room stays on its old group until the repair is finished.
  EXPECT_EQ(alice_.group("r").group_id(), to_bytes("r"));

  // A fresh key package does not help: the pending row for the room alone blocks a second start.
  auto again = rooms::start_repair(store, "r", 5, {bob_.key_package()});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "store: a repair of r is already started and not finished");

  ASSERT_TRUE(rooms::drop_pending_repair(store, "r"));
  EXPECT_EQ(pending_rows(), 0);
  // The result has two layers: the outer one says whether the load worked, the inner one whether a
  // group was found. A dropped repair must give a successful load with nothing in it.
  auto dropped_group = store.mls().load_group(first->group_id);
  ASSERT_TRUE(dropped_group);
  EXPECT_FALSE(dropped_group->has_value());
  // Dropping with nothing started is an error, not a silent success.
  auto none = rooms::drop_pending_repair(store, "r");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: no repair of r is started");

  // Works at the same place because dropping a repair keeps the secret of place 5.
  auto second = rooms::start_repair(store, "r", 5, {bob_.key_package()});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_NE(second->group_id, first->group_id);
  // Deletes the group directly and leaves the pending row, so the drop that follows meets a row
  // whose group no longer exists.
  ASSERT_TRUE(store.mls().delete_group(second->group_id));
  ASSERT_TRUE(rooms::drop_pending_repair(store, "r"));
  EXPECT_EQ(pending_rows(), 0);
}

// Refused finishes leave the started repair as it was.
TEST_F(StoreRepairsTest, FinishRefusals) {
  Store& store = alice_.store();
  // The numbers are the place of the repair entry, 7, and the place the repair starts from, 5.
  // Nothing is started yet, so even matching values are refused.
  auto none = rooms::finish_repair(store, "r", 7, 5, alice_.identity());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: no repair of r is started");

  // Started once for both rows below; the second row only means something if the first refusal
  // left the repair in place.
  ASSERT_TRUE(rooms::start_repair(store, "r", 5, {bob_.key_package()}));
  struct Row {
    const char* name;
    std::int64_t from_seq;
    std::string by;
    std::string error;
  };
  // The first row has the right identity and the wrong place, the second the right place and an
  // identity whose device part begins with "agent.". That one belongs to Alice's own person, so
  // being the same person is not enough.
  const Row rows[] = {
      {"another place", 4, alice_.identity(), "store: the started repair of r is at place 5, not 4"},
      {"an agent", 5, std::string(kAlicePerson) + "/agent.0123456789ab.desk",
       "refused: an agent key does not change who is in a room"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto finished = rooms::finish_repair(store, "r", 7, row.from_seq, row.by);
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().message(), row.error);
    EXPECT_EQ(pending_rows(), 1);
    // A successful finish writes to both of these tables, so zero rows in each shows that the room
    // was not moved to the new group and no repair was recorded.
    EXPECT_EQ(count(alice_.conn(), "SELECT count(*) FROM room_groups"), 0);
    EXPECT_EQ(count(alice_.conn(), "SELECT count(*) FROM repairs"), 0);
  }
}

TEST_F(StoreRepairsTest, ReadersOfTheRepairTables) {
  Store& store = alice_.store();
  Connection& conn = alice_.conn();
  // Written with raw SQL to get member values that saving from a group does not give here: NULL, a
  // JSON object, and a list holding a number. Place 5 already has the row from SetUp.
  exec(conn,
       "INSERT INTO repair_secrets (room, seq, secret, members, sender) VALUES "
       "('r', 1, x'00', NULL, 'x/1'), ('r', 2, x'00', '{\"a\":1}', NULL), ('r', 3, x'00', '[\"x/1\",2]', "
       "NULL)");
  struct Row {
    const char* name;
    std::int64_t seq;
    RepairSecretInfo info;
    std::string error;
  };
  // NULL members are read as an empty list with the sender kept, while malformed JSON shapes are
  // errors that name the room and place. Place 9 has no row at all.
  const Row rows[] = {
      {"saved from the group", 5, {{alice_.identity()}, alice_.identity()}, ""},
      {"no members kept", 1, {{}, "x/1"}, ""},
      {"members not a list", 2, {}, "store: the saved members of room r at place 2 are damaged: not a list"},
      {"a member not a text",
       3,
       {},
       "store: the saved members of room r at place 3 are damaged: a member is not a text"},
      {"no secret",
       9,
       {},
       "store: no repair secret for r at place 9: this device was not in the room just before that key "
       "change"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = repair_secret_info(store, "r", row.seq);
    // A row without an error text is one that must be read successfully.
    if (row.error.empty()) {
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(*info, row.info);
    } else {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), row.error);
    }
  }

  // No waiting repair is a successful read with an empty value, unlike a missing secret, which is
  // an error.
  auto waiting = waiting_repair(store, "r");
  ASSERT_TRUE(waiting);
  EXPECT_FALSE(waiting->has_value());
  exec(conn,
       "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
       "VALUES ('r', 9, 5, x'01', 1, x'02', 'x/1')");
  waiting = waiting_repair(store, "r");
  ASSERT_TRUE(waiting);
  // The first number is the place of the repair entry, the second the place it repairs from: seq
  // 9, at 5.
  EXPECT_EQ(*waiting, (WaitingRepairPlaces{9, 5}));

  auto repairs = room_repairs(store, "r");
  ASSERT_TRUE(repairs);
  EXPECT_TRUE(repairs->empty());
  // Inserted with the later place first, 12 and then 8, so the checks below prove that the reader
  // sorts by place and does not return insertion order.
  ASSERT_TRUE(rooms::insert_repair(store, "r", 12, 10, {"x/1"}, "y/2"));
  ASSERT_TRUE(rooms::insert_repair(store, "r", 8, 5, {}, "x/1"));
  repairs = room_repairs(store, "r");
  ASSERT_TRUE(repairs);
  ASSERT_EQ(repairs->size(), 2u);
  EXPECT_EQ((*repairs)[0].seq, 8);
  EXPECT_TRUE((*repairs)[0].left_out.empty());
  EXPECT_EQ((*repairs)[1].seq, 12);
  EXPECT_EQ((*repairs)[1].at, 10);
  EXPECT_EQ((*repairs)[1].room, "r");
  EXPECT_EQ((*repairs)[1].left_out, std::vector<std::string>{"x/1"});
  EXPECT_EQ((*repairs)[1].by_identity, "y/2");
  // The time comes from the clock when the row is written, so only its being set can be checked.
  EXPECT_GT((*repairs)[1].at_ms, 0);
}

TEST_F(StoreRepairsTest, JoinNeedsAWaitingRepairAndItsSecret) {
  Connection& conn = alice_.conn();
  struct Row {
    const char* name;
    const char* waiting;  // the waiting_repairs row, if any
    std::string error;
  };
  // The fixture holds a secret for place 5 only. The agent row uses place 5, so the identity is
  // what gets refused; the last row has an ordinary identity and place 6, so the missing secret
  // is.
  const Row rows[] = {
      {"not waiting", nullptr, "store: room r is not waiting for a repair's Welcome"},
      {"placed by an agent", "('r', 9, 5, x'01', 1, x'02', 'x/agent.0123456789ab.d')",
       "refused: an agent key does not change who is in a room"},
      {"no secret for its place", "('r', 9, 6, x'01', 1, x'02', 'x/d')",
       "store: no repair secret for r at place 6: this device cannot join the repaired room"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears the previous case's row, so a null entry really means that nothing is waiting.
    exec(conn, "DELETE FROM waiting_repairs");
    if (row.waiting) {
      exec(conn, std::string("INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, "
                             "by_identity) VALUES ") +
                     row.waiting);
    }
    // The Welcome is a single meaningless byte, yet no expected error speaks of it: these three
    // checks are reported before the Welcome's content is.
    auto joined = rooms::join_waiting_repair(alice_.store(), "r", Bytes{1}, kAllVouched);
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), row.error);
  }
}

// Alice, Bob and Carol share a room; Alice repairs it from place 5 with Bob
// only. The relay is played by hand: the entry is placed at 7, Alice
// finishes, Bob records the waiting repair and joins from the Welcome; then
// both talk in the new group and Carol is recorded as left out.
TEST(StoreRepairsEndToEnd, RepairedRoomCarriesMessages) {
  Device alice(std::string(kAlicePerson) + "/desk");
  Device bob(std::string(kBobPerson) + "/laptop");
  Device carol(std::string(kCarolPerson) + "/phone");
  alice.make_room("r");
  // Gives Alice a trust row so that its absence after the finish proves it was removed. The line
  // below sets her next place to 6, just past the key change at 5.
  exec(alice.conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 1, NULL)");
  exec(alice.conn(), "UPDATE room_sync SET next_seq = 6 WHERE room = 'r'");

  // The old group: Alice adds Bob and Carol in one key change.
  {
    const mls::GroupState group = alice.group("r");
    // Bob is added before Carol, which fixes the member order expected further down: Alice, Bob,
    // Carol.
    std::vector<mls::KeyPackage> adds = {*mls::read_key_package_message(bob.key_package()),
                                         *mls::read_key_package_message(carol.key_package())};
    auto commit = mls::create_commit(group, alice.signer(), mls::CommitRequest{{}, adds, {}}, {}, now_ms());
    ASSERT_TRUE(commit && commit->welcome);
    // Creating the commit only prepares the new epoch. Alice must merge and save it, or her stored
    // group would stay behind the one that Bob and Carol join.
    auto merged = mls::merge_pending_commit(commit->state);
    ASSERT_TRUE(merged);
    alice.save(*merged);
    for (Device* d : {&bob, &carol}) {
      auto joined = rooms::join_room_from_welcome(d->store(), "r", "r", *commit->welcome, 2,
                                                  commit->commit_message, kAllVouched);
      ASSERT_TRUE(joined) << joined.error().message();
    }
  }
  // Each keeps the secret before the key change at place 5.
  for (Device* d : {&alice, &bob})
    ASSERT_TRUE(rooms::save_repair_secret(d->store(), "r", 5, alice.identity()));
  // Reads the stored bytes directly, so devices can be compared and the PSK callback below can be
  // answered. It expects the row for place 5 to exist.
  auto secret_of = [](Device& d) {
    return *d.conn().query_one<Bytes>("SELECT secret FROM repair_secrets WHERE room = 'r' AND seq = 5", {},
                                      [](const Row& r) { return r.bytes(0); });
  };
  // Each device derives its secret from its own copy of the group. They must agree, since Bob can
  // open a Welcome bound to Alice's secret only with the same bytes.
  ASSERT_EQ(secret_of(alice), secret_of(bob));
  auto members = repair_secret_info(bob.store(), "r", 5);
  ASSERT_TRUE(members);
  EXPECT_EQ(members->members, (std::vector<std::string>{alice.identity(), bob.identity(), carol.identity()}));

  // Carol's package is left out on purpose; this alone makes her the one who is not in the
  // repaired group.
  auto started = rooms::start_repair(alice.store(), "r", 5, {bob.key_package()});
  ASSERT_TRUE(started) << started.error().message();

  // Placed at 7: Alice takes her repair over.
  ASSERT_TRUE(rooms::finish_repair(alice.store(), "r", 7, 5, alice.identity()));
  Connection& a = alice.conn();
  EXPECT_EQ(
      count(a, "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = ?1", {started->group_id}),
      1);
  // The entry sits at 7, so reading resumes at 8. Place 6 was never read and can no longer be, so
  // it is marked unreadable with the repair as the reason.
  EXPECT_EQ(count(a, "SELECT next_seq FROM room_sync WHERE room = 'r' AND must_rejoin = 0"), 8);
  // From the old next place 6 (later than 5) up to the entry.
  EXPECT_EQ(count(a,
                  "SELECT coalesce(group_concat(seq), '') = '6' FROM unreadable WHERE room = 'r' AND "
                  "reason = 'passed over: the room was repaired at 7'"),
            1);
  EXPECT_EQ(count(a, "SELECT count(*) FROM own_entries WHERE room = 'r' AND seq = 7"), 1);
  // Bob's Welcome is queued for place 8, right after the entry, with the same bytes that the start
  // returned.
  EXPECT_EQ(
      count(a,
            "SELECT count(*) FROM welcomes WHERE room = 'r' AND seq = 8 AND to_identity = ?1 AND bytes = ?2",
            {bob.identity(), started->welcome}),
      1);
  // Neither count can be negative, so a sum of zero proves both tables empty.
  EXPECT_EQ(count(a, "SELECT count(*) FROM pending_repairs") + count(a, "SELECT count(*) FROM room_trust"),
            0);
  auto alice_old = alice.store().mls().load_group(to_bytes("r"));
  ASSERT_TRUE(alice_old);
  EXPECT_FALSE(alice_old->has_value());
  auto alice_repairs = room_repairs(alice.store(), "r");
  ASSERT_TRUE(alice_repairs);
  ASSERT_EQ(alice_repairs->size(), 1u);
  // The old members Alice, Bob and Carol without the new members Alice and Bob leave Carol.
  EXPECT_EQ((*alice_repairs)[0].left_out, std::vector<std::string>{carol.identity()});
  EXPECT_EQ((*alice_repairs)[0].by_identity, alice.identity());

  // Bob reads the repair entry and waits for its Welcome.
  auto info = rooms::read_repair_group_info(started->group_info);
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(info->group_id, started->group_id);
  EXPECT_EQ(info->members, (std::vector<std::string>{alice.identity(), bob.identity()}));
  Connection& b = bob.conn();
  // Replaces the waiting row so that exactly one exists. The epoch is a parameter so that a case
  // can have the entry disagree with the Welcome, while the group id and tag stay true.
  auto wait_for = [&](std::int64_t epoch) {
    exec(b, "DELETE FROM waiting_repairs");
    exec(b,
         "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
         "VALUES ('r', 7, 5, ?1, ?2, ?3, ?4)",
         {info->group_id, epoch, info->confirmation_tag, alice.identity()});
  };
  // Alice also asks Bob into groups of her own, with and without the
  // repair's PSK.
  auto other_group = [&](bool bound) {
    auto group =
        mls::create_group(to_bytes("x"), alice.signer(), mls::basic_credential(alice.identity()), now_ms());
    if (!group) throw std::runtime_error(group.error().text);
    // The same PSK id that a repair of "r" from place 5 uses, so the bound variant passes the
    // binding check although its group is "x".
    const Bytes psk_id = to_bytes(rooms::repair_psk_id("r", 5));
    mls::CommitRequest request{{}, {*mls::read_key_package_message(bob.key_package())}, {}};
    if (bound) request.external_psk_ids.push_back(psk_id);
    // The callback ignores the id it is asked for and answers with Alice's saved secret; it
    // matters only when the request names a PSK.
    auto commit = mls::create_commit(
        *group, alice.signer(), request,
        [&](const mls::PreSharedKeyId&) { return std::optional<crypto::SecretBytes>(secret_of(alice)); },
        now_ms());
    if (!commit || !commit->welcome) throw std::runtime_error("commit");
    return *commit->welcome;
  };
  const Bytes other_welcome = other_group(true);
  const Bytes unbound_welcome = other_group(false);
  // Counted after other_group() has asked Bob for key packages, so whatever that stored is part of
  // the baseline.
  const std::int64_t bob_mls_rows = bob.mls_rows();
  struct Refusal {
    const char* name;
    std::int64_t epoch;
    Bytes welcome;
    rooms::SeenPairCheck check;
    std::string error;
  };
  const std::int64_t epoch = static_cast<std::int64_t>(info->epoch);
  const std::string not_it = "store: the Welcome is not the repaired group of room r that its entry names";
  // The unbound Welcome is also for group "x", yet the binding error is expected, so that check is
  // reported before the group comparison. The check in the last row turns down everyone when mark
  // is true and only Alice when it is false; the expected error lists Alice and not Bob.
  const Refusal refusals[] = {
      {"another epoch than the entry's", epoch + 1, started->welcome, kAllVouched, not_it},
      {"a Welcome of another group", epoch, other_welcome, kAllVouched, not_it},
      {"a group not bound to the secret", epoch, unbound_welcome, kAllVouched,
       "store: the Welcome is not bound to the repair secret of room r at place 5"},
      {"the GroupInfo in place of the Welcome", epoch, started->group_info, kAllVouched,
       "store: not a Welcome"},
      {"a member not vouched for", epoch, started->welcome,
       [&](std::string_view identity, BytesView, bool mark) { return !mark && identity != alice.identity(); },
       "store: the repaired room has members not vouched for by their account key: " + alice.identity()},
  };
  for (const Refusal& row : refusals) {
    SCOPED_TRACE(row.name);
    wait_for(row.epoch);
    auto refused = rooms::join_waiting_repair(bob.store(), "r", row.welcome, row.check);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), row.error);
    // The waiting row has to outlive a refusal, since Bob may still receive the right Welcome. The
    // successful join below uses the same Welcome that several of these rows refused.
    EXPECT_EQ(count(b, "SELECT count(*) FROM waiting_repairs"), 1);
    EXPECT_EQ(bob.mls_rows(), bob_mls_rows);
  }
  wait_for(static_cast<std::int64_t>(info->epoch));
  // Joining asks for the room to be confirmed again; who added it stays.
  exec(b, "UPDATE room_trust SET confirmed = 1, added_by = ?1 WHERE room = 'r'", {kCarolPerson});
  auto joined = rooms::join_waiting_repair(bob.store(), "r", started->welcome, kAllVouched);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(count(b, "SELECT count(*) FROM waiting_repairs"), 0);
  EXPECT_EQ(
      count(b, "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = ?1", {started->group_id}),
      1);
  EXPECT_EQ(count(b, "SELECT next_seq FROM room_sync WHERE room = 'r' AND must_rejoin = 0"), 8);
  // The row was set to confirmed just before the join, so a zero here is the join's doing. Carol's
  // person stays as the one who added the room although the repair left her out.
  EXPECT_EQ(count(b, "SELECT count(*) FROM room_trust WHERE room = 'r' AND confirmed = 0 AND added_by = ?1",
                  {kCarolPerson}),
            1);
  auto bob_repairs = room_repairs(bob.store(), "r");
  ASSERT_TRUE(bob_repairs);
  ASSERT_EQ(bob_repairs->size(), 1u);
  // The time is copied from the record itself, so the comparison covers every field but that one.
  // Bob's record names Alice as the repairer and agrees with hers on who was left out.
  EXPECT_EQ((*bob_repairs)[0],
            (RepairRecord{"r", 7, 5, {carol.identity()}, alice.identity(), (*bob_repairs)[0].at_ms}));

  // Both ways in the repaired group.
  auto send = [](Device& from, Device& to, std::string_view text) {
    // Loads both groups from their stores, so it also proves that the finish and the join saved
    // usable state.
    auto sealed = mls::create_application_message(from.group("r"), from.signer(), to_bytes(text));
    ASSERT_TRUE(sealed) << sealed.error().text;
    // Sending and receiving both advance the group's message keys. Without saving, the next load
    // would start from the old state and could use a key twice.
    from.save(sealed->state);
    auto opened = mls::process_message(to.group("r"), sealed->message, {});
    ASSERT_TRUE(opened) << opened.error().text;
    // Null when the message held something other than application data, such as a proposal or a
    // commit.
    const auto* app = std::get_if<mls::ReceivedApplication>(&opened->content);
    ASSERT_NE(app, nullptr);
    EXPECT_EQ(app->data, to_bytes(text));
    to.save(opened->state);
  };
  send(alice, bob, "hello after the repair");
  // The reply makes Bob the sender, using the state he saved after opening Alice's message, so
  // both directions are covered.
  send(bob, alice, "hello back");
}

}  // namespace
}  // namespace nolvane::core::store
