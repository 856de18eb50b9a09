/*
 * Drives a room's chain of signed role records through a store and checks which record ends up
 * good, which failure is noted and what the adder's statement changes. Records go in with
 * add_role_record, check_role_chain reports what the walk finds, and settle_role_chain writes the
 * outcome, read back through role_good, room_role_failures and room_roles. A room_trust row with
 * confirmed 0 makes the roles await confirmation; without one the device counts as the room's
 * maker. In the settlement test the order of steps matters: keys and members, record 0, the
 * statement, membership changes, then record 1.
 */
#include <gtest/gtest.h>

#include "core/records/fingerprint.h"
#include "core/store/db.h"
#include "core/store/people.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::fake_factory;
using testing::FakeMlsState;
using testing::kAdmin;
using testing::kOwner;
using testing::kTestNowMs;
using testing::TempDir;
using testing::test_key;

// 100 seconds after the time in the opening record, so records signed at kTestNowMs or a
// millisecond later lie in the past when the chain is walked.
constexpr std::int64_t kNow = kTestNowMs + 100'000;

// Room r's first record: the owner with one admin.
records::RoleRecord opening_record() {
  // n and prev keep their defaults, which makes this the start of a chain; a following record has
  // to set n to 1 and prev to the hash of this one's signed text.
  records::RoleRecord r0;
  r0.room = "r";
  r0.form = records::RoleRecord::Ordinary{kOwner, {kAdmin}, {}};
  r0.by = kOwner;
  r0.at = kTestNowMs;
  return r0;
}

// WrongHead states 64 zeros in place of record 1's hash. WrongFingerprint states the right head
// but gives the admin the fingerprint of a key that signed nothing here.
enum class Statement { None, Matches, WrongHead, WrongFingerprint };

// Each row: a two-record chain (the owner's opening record, then the admin
// changing a setting) settled on a device that made the room or was
// added by the owner.
TEST(StoreRoleChainTest, Settlement) {
  // An empty good_n or failed_n means that no such row may exist after settling, while 0 means
  // record 0 itself. records_left counts what remains of the two stored records.
  struct Case {
    const char* name;
    Statement statement;  // None: this device made the room
    bool admin_readded;   // the admin left and came back before record 1
    const char* reason;   // the walk's failure, empty when none
    std::optional<std::int64_t> good_n;
    std::optional<std::int64_t> failed_n;
    std::int64_t records_left;
  };
  // A record the walk refuses is dropped when the chain settles: a head mismatch or a re-added
  // signer leaves 1 record of 2. A fingerprint mismatch is no failure of the walk, so both records
  // stay and the reason is empty, yet record 1 is noted as failed and nothing becomes good.
  const Case cases[] = {
      {"own room moves forward", Statement::None, false, "", 1, std::nullopt, 2},
      {"adder's statement accepted", Statement::Matches, false, "", 1, std::nullopt, 2},
      {"head mismatch", Statement::WrongHead, false, "the role chain does not reach the head a member sent",
       std::nullopt, 1, 1},
      {"fingerprint mismatch", Statement::WrongFingerprint, false, "", std::nullopt, 1, 2},
      {"removed and re-added admin", Statement::None, true,
       "the role record is not signed by a role holder who is still a member", 0, 1, 1},
  };
  // The keys are shared by the rows, but each row opens its own store in its own directory, so no
  // trust, failure or generation carries over to the next.
  auto owner_key = crypto::ed25519_generate();
  auto admin_key = crypto::ed25519_generate();
  auto stranger_key = crypto::ed25519_generate();
  ASSERT_TRUE(owner_key && admin_key && stranger_key);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto mls = std::make_shared<FakeMlsState>();
    const std::string owner_dev = std::string(kOwner) + "/d", admin_dev = std::string(kAdmin) + "/d";
    mls->groups[to_bytes("r")] = MlsGroupView{{owner_dev, admin_dev}, true};
    auto opened = Store::open_with(dir.path() / "s.db", test_key(), false, fake_factory(mls));
    ASSERT_TRUE(opened) << opened.error().message();
    Store& store = *opened;
    Connection& conn = store.connection();
    exec(conn, "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
    ASSERT_TRUE(remember_person(store, kOwner, owner_key->public_key, std::nullopt));
    ASSERT_TRUE(remember_person(store, kAdmin, admin_key->public_key, std::nullopt));
    ASSERT_TRUE(add_member_gen_zero(store, "r", kOwner));
    ASSERT_TRUE(add_member_gen_zero(store, "r", kAdmin));

    const records::RoleRecord r0 = opening_record();
    auto s0 = records::RoleRecord::sign(*owner_key, r0);
    ASSERT_TRUE(s0) << s0.error();
    // Copying record 0 keeps the room; the fields below then make this the admin's successor to
    // it. The setting it turns on is what later shows that the roles were read from record 1 and
    // not from record 0.
    records::RoleRecord r1 = r0;
    r1.n = 1;
    // The link covers the record text exactly as it was signed, so the hash has to be taken from
    // s0 after signing and not from the fields of r0.
    r1.prev = records::sha256_hex(std::string_view(s0->record));
    records::RoleSettings settings;
    settings.suspicious_off = true;
    r1.form = records::RoleRecord::Ordinary{kOwner, {kAdmin}, settings};
    r1.by = kAdmin;
    r1.at = kTestNowMs + 1;
    auto s1 = records::RoleRecord::sign(*admin_key, r1);
    ASSERT_TRUE(s1) << s1.error();
    const std::string h1 = records::sha256_hex(std::string_view(s1->record));

    ASSERT_TRUE(add_role_record(store, "r", *s0));
    // On the device that made the room, record 0 settles alone first, while the admin is still at
    // generation 0. This is why the re-added row ends with good record 0 and failed record 1
    // instead of no good record.
    if (c.statement == Statement::None) {
      EXPECT_FALSE(*roles_await_confirmation(store, "r"));
      ASSERT_TRUE(settle_role_chain(store, "r", 1, kNow));
      EXPECT_EQ(count(conn, "SELECT count(*) FROM role_good WHERE n = 0"), 1);
    } else {
      // This row alone puts the roles into the awaiting state, and added_by decides whose
      // statement counts.
      exec(conn, "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kOwner});
      ASSERT_TRUE(*roles_await_confirmation(store, "r"));
      const bool wrong_key = c.statement == Statement::WrongFingerprint;
      const std::map<std::string, std::string> keys = {
          {kOwner, records::key_fingerprint(owner_key->public_key)},
          {kAdmin, records::key_fingerprint(wrong_key ? stranger_key->public_key : admin_key->public_key)}};
      const std::string head = c.statement == Statement::WrongHead ? std::string(64, '0') : h1;
      // Only the adder's statement is kept.
      ASSERT_TRUE(put_role_confirm(store, "r", kAdmin, 1, head, kTestNowMs + 5, std::nullopt, keys));
      // The admin's put returns success although nothing is kept, so a caller can't tell a dropped
      // statement from the result; only the empty table shows it.
      EXPECT_EQ(count(conn, "SELECT count(*) FROM role_confirm"), 0);
      ASSERT_TRUE(put_role_confirm(store, "r", kOwner, 1, head, kTestNowMs + 5, std::nullopt, keys));
      // The difference is visible as soon as the statement is stored, before record 1 has arrived.
      // No effective holders were passed, so the put itself notes no failure.
      EXPECT_EQ(*stated_keys_differ(store, "r"), wrong_key);
    }
    if (c.admin_readded) {
      // The arguments are the device lists before and after a change. Leaving and returning takes
      // two calls, and the admin comes back with a new generation, so the role given by record 0
      // no longer covers them although they are a member again.
      ASSERT_TRUE(update_member_gens(store, "r", {owner_dev, admin_dev}, {owner_dev}));
      ASSERT_TRUE(update_member_gens(store, "r", {owner_dev}, {owner_dev, admin_dev}));
    }
    ASSERT_TRUE(add_role_record(store, "r", *s1));

    // The walk's verdict has to be read before settling, because settling removes a refused record
    // 1 and a later walk would no longer meet it.
    auto check = check_role_chain(store, "r", kNow);
    ASSERT_TRUE(check) << check.error().message();
    EXPECT_EQ(check->failure ? check->failure->reason : "", c.reason);
    auto settled = settle_role_chain(store, "r", 2, kNow);
    ASSERT_TRUE(settled) << settled.error().message();

    auto good = role_good(store, "r");
    ASSERT_TRUE(good);
    // Two layers are unwrapped here: the outer result says whether the read worked, the inner
    // optional whether the room has a good record at all.
    EXPECT_EQ(*good ? std::optional<std::int64_t>((*good)->n) : std::nullopt, c.good_n);
    auto failures = room_role_failures(store, "r");
    ASSERT_TRUE(failures);
    EXPECT_EQ(*failures ? std::optional<std::int64_t>((*failures)->n) : std::nullopt, c.failed_n);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM role_records"), c.records_left);
    const bool trusted = c.good_n.has_value();
    // Settling on a good record ends the wait. With a matching statement the answer goes from true
    // to false; with a wrong head or fingerprint it stays true.
    EXPECT_EQ(*roles_await_confirmation(store, "r"), c.statement != Statement::None && !trusted);
    auto roles = room_roles(store, "r");
    ASSERT_TRUE(roles);
    // at_seq is the position handed to settle_role_chain, 2 in the last call, and not the record's
    // number 1. The re-added row, good at 0, takes neither branch.
    if (c.good_n == 1) {
      ASSERT_TRUE(*roles);
      EXPECT_TRUE((*roles)->suspicious_off);
      EXPECT_EQ((*roles)->at_seq, 2);
    } else if (!c.good_n) {
      EXPECT_FALSE(*roles);
    }
    if (c.statement == Statement::Matches) {
      EXPECT_EQ((*good)->hash, h1);
      // Nobody left the room in this row, so the good record carries generation 0, the one both
      // members were added with.
      EXPECT_EQ(*role_good_gen_for(store, "r", 1, h1), std::optional<std::int64_t>(0));
    }
  }
}

// The screen's view merges the chain failure with the holder dispute.
TEST(StoreRoleChainTest, FailuresForTheScreen) {
  TempDir dir;
  auto opened = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = *opened;
  EXPECT_FALSE(*room_role_failures(store, "r"));
  ASSERT_TRUE(note_role_holders_failed(store, "r", 50));
  // A dispute over holders belongs to no record, so it shows as number 0 with a reason text and
  // the time it was noted.
  EXPECT_EQ(
      *room_role_failures(store, "r"),
      (RoleChainFailure{"the server and this device count the room's role holders differently", 0, 50}));
  ASSERT_TRUE(note_role_failed(store, "r", 3, 70));
  ASSERT_TRUE(note_role_failed(store, "r", 4, 10));  // the first failure stays
  // Number 3 comes from the chain failure and 50 is the earlier of the two times, 50 and 70. Had
  // the second note replaced the first, this would read 4 at 10.
  EXPECT_EQ(*room_role_failures(store, "r"), (RoleChainFailure{"", 3, 50}));
  ASSERT_TRUE(clear_role_failed(store, "r"));
  // Clearing the chain failure leaves the holder dispute in place, so a failure is still returned,
  // now with number 0 again.
  EXPECT_EQ((*room_role_failures(store, "r"))->n, 0);
}

// The adder's statement: older heads are ignored, and a stated fingerprint
// that differs from a known key is noted while the roles await confirmation.
TEST(StoreRoleChainTest, AddersStatement) {
  TempDir dir;
  auto opened = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = *opened;
  Connection& conn = store.connection();
  exec(conn, "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  exec(conn, "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kOwner});
  auto owner_key = crypto::ed25519_generate();
  ASSERT_TRUE(owner_key);
  ASSERT_TRUE(remember_person(store, kOwner, owner_key->public_key, std::nullopt));
  const std::string right = records::key_fingerprint(owner_key->public_key);
  const std::string wrong(20, '0');
  // These are the role holders whose stated fingerprints get compared with known keys; a put
  // without them compares nothing.
  const std::optional<records::EffectiveIn> effective = records::EffectiveIn{kOwner, {kAdmin}};

  ASSERT_TRUE(
      put_role_confirm(store, "r", kOwner, 2, "h2", 20, effective, {{kOwner, right}, {kAdmin, wrong}}));
  EXPECT_FALSE(*room_role_failures(store, "r"));  // the admin has no known key
  // Admins are stored as a JSON array of ids, which the query matches as exact text.
  EXPECT_EQ(count(conn, "SELECT count(*) FROM role_confirm WHERE admins = ?1",
                  {"[\"" + std::string(kAdmin) + "\"]"}),
            1);
  ASSERT_TRUE(put_role_confirm(store, "r", kOwner, 1, "h1", 30, effective, {{kOwner, wrong}}));
  EXPECT_EQ(*role_chain_state(store, "r"), (RoleChainHead{2, "h2"}));  // the older head is not stored
  // Being too old keeps the head out of the table but does not stop the comparison: the failure
  // carries the older statement's own number 1 and time 30.
  EXPECT_EQ(*room_role_failures(store, "r"), (RoleChainFailure{"", 1, 30}));
  ASSERT_TRUE(clear_role_failed(store, "r"));
  ASSERT_TRUE(put_role_confirm(store, "r", kOwner, 2, "h2b", 40, std::nullopt, {{kOwner, wrong}}));
  EXPECT_FALSE(*room_role_failures(store, "r"));  // no effective holders: nothing compared
  // A statement with the same number 2 does replace the stored fingerprints. The first one had the
  // owner's right, so a difference can only come from this one.
  EXPECT_TRUE(*stated_keys_differ(store, "r"));
  ASSERT_TRUE(put_role_confirm(store, "r", kOwner, 3, "h3", 50, effective, {{kOwner, wrong}}));
  EXPECT_EQ(*room_role_failures(store, "r"), (RoleChainFailure{"", 3, 50}));
  // The newer statement replaces the whole set, so the admin's entry from the first one is gone.
  EXPECT_EQ(*stated_fingerprints_of(store, "r"), (std::map<std::string, std::string>{{kOwner, wrong}}));

  const records::RoleRecord r0 = opening_record();
  auto s0 = records::RoleRecord::sign(*owner_key, r0);
  ASSERT_TRUE(s0) << s0.error();
  EXPECT_FALSE(*verify_room_roles(store, "r"));
  ASSERT_TRUE(add_role_record(store, "r", *s0));
  // Verification still returns the record here, although the room awaits confirmation and the
  // owner's stated fingerprint differs from the known key.
  auto newest = verify_room_roles(store, "r");
  ASSERT_TRUE(newest && *newest) << (newest ? "none" : newest.error().message());
  EXPECT_EQ((*newest)->hash, records::sha256_hex(std::string_view(s0->record)));
}

// The relay's holders against the newest record: a dispute is noted, or,
// while the roles await confirmation, stated holders with a row go to 0.
TEST(StoreRoleChainTest, RefreshMemberGens) {
  struct Case {
    const char* name;
    bool awaiting;
    std::optional<std::string> owner;
    std::vector<std::string> admins;
    bool given_text;  // else the stored record is read
    bool disputed;
    std::int64_t owner_gen, admin_gen;
  };
  // Stated holders are checked against the record's owner and its one admin. An absent owner is no
  // dispute: in the second row only the admin, who is stated, goes from 1 to 0 and the owner stays
  // at 1. A disputed row changes no generation.
  const Case cases[] = {
      {"agreeing holders while awaiting", true, kOwner, {kAdmin}, true, false, 0, 0},
      {"stored record, admin only", true, std::nullopt, {kAdmin}, false, false, 1, 0},
      {"agreeing holders on trusted roles", false, kOwner, {kAdmin}, true, false, 1, 1},
      {"another owner", true, kAdmin, {}, true, true, 1, 1},
      {"an admin the record lacks", true, kOwner, {kOwner}, false, true, 1, 1},
  };
  auto owner_key = crypto::ed25519_generate();
  ASSERT_TRUE(owner_key);
  const records::RoleRecord r0 = opening_record();
  auto s0 = records::RoleRecord::sign(*owner_key, r0);
  ASSERT_TRUE(s0) << s0.error();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = Store::open(dir.path() / "s.db", test_key(), false);
    ASSERT_TRUE(opened) << opened.error().message();
    Store& store = *opened;
    Connection& conn = store.connection();
    exec(conn, "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
    if (c.awaiting)
      exec(conn, "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kOwner});
    // Both start at 1, so a 0 afterwards can only come from the refresh.
    ASSERT_TRUE(set_member_gen(store, "r", kOwner, 1));
    ASSERT_TRUE(set_member_gen(store, "r", kAdmin, 1));
    ASSERT_TRUE(add_role_record(store, "r", *s0));
    const records::RoleHolders holders{c.owner, c.admins};
    auto done = refresh_member_gens(store, "r", holders,
                                    c.given_text ? std::optional<std::string>(s0->record) : std::nullopt);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM role_holders_failed"), c.disputed ? 1 : 0);
    EXPECT_EQ(*member_gen(store, "r", kOwner), std::optional<std::int64_t>(c.owner_gen));
    EXPECT_EQ(*member_gen(store, "r", kAdmin), std::optional<std::int64_t>(c.admin_gen));
  }
  TempDir dir;
  auto opened = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(opened);
  // Text that can't be parsed is returned as an error and not noted as a dispute. Only the start
  // of the message is compared, since the rest comes from the reader of the record.
  auto unreadable = refresh_member_gens(*opened, "r", {}, std::string("{"));
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(
      unreadable.error().message().starts_with("store: room r's newest role record cannot be read: "));
}

}  // namespace
}  // namespace nolvane::core::store

namespace nolvane::core::store {
namespace {

class StoreRoleChainRows : public testing::FakeStoreTest {};

// The rows as stored: role_good with the member generation of its roles,
// role_confirm with the time of the entry that carried the statement.
TEST_F(StoreRoleChainRows, GoodAndConfirmRowsAsStored) {
  EXPECT_EQ(role_good(*store_, "r").value(), std::nullopt);
  EXPECT_EQ(role_confirm(*store_, "r").value(), std::nullopt);
  struct Put {
    std::int64_t n;
    const char* hash;
    std::int64_t gen;
    RoleGood want;
  };
  // The puts build on one another in a single store, so their order matters. Only the number
  // decides: 3 again with another hash changes nothing, while 4 is taken even though its
  // generation 0 is lower than the stored 7.
  const Put puts[] = {
      {3, "h3", 7, {3, "h3", 7}},
      {2, "h2", 9, {3, "h3", 7}},   // an older record leaves the row
      {3, "h3x", 1, {3, "h3", 7}},  // so does the same number
      {4, "h4", 0, {4, "h4", 0}},
  };
  for (const Put& p : puts) {
    SCOPED_TRACE(p.hash);
    ASSERT_TRUE(put_role_good(*store_, "r", p.n, p.hash, p.gen));
    EXPECT_EQ(role_good(*store_, "r").value(), p.want);
  }
  // The row is written directly, with its other columns left out, to show that reading needs just
  // these values and returns a negative time unchanged.
  exec(conn(), "INSERT INTO role_confirm (room, n, hash, at) VALUES ('r', 5, 'h5', -3)");
  EXPECT_EQ(role_confirm(*store_, "r").value(), (RoleConfirm{5, "h5", -3}));
  EXPECT_EQ(role_confirm(*store_, "q").value(), std::nullopt);
}

}  // namespace
}  // namespace nolvane::core::store
