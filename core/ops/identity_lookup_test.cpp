// Confirming members through "lookup" against a scripted relay: which
// members count, what each case writes (pins, key changes, unaccepted
// devices, failed roles) and what enters vouched_keys.
#include "core/ops/identity_lookup.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/directory.h"
#include "core/ops/test_support.h"
#include "core/records/fingerprint.h"
#include "core/rooms/test_rooms.h"
#include "core/store/people.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using store::testing::count;
using store::testing::exec;
using testing::kD1;
using testing::kD2;
using testing::kNow;
using testing::kP;
using testing::kQ;
using testing::kSig1;
using testing::kSig2;
using testing::new_key;
using testing::old_key;

// The "/agent." part makes device_entry sign an agent vouch, which is made over the identity as
// well as the signature key.
const std::string kPAgent = kP + "/agent.0123456789ab.desk";

// Nothing is signed with this key. It is vouched for and compared, so any fixed 32 bytes that
// differ from the other keys will do.
const Bytes kSigAgent(32, 0x33);

// A directory entry for `identity` whose vouch is made by `signer` and whose
// account key is `account`'s.
std::string device_entry(const std::string& identity, const Bytes& sig, const crypto::Ed25519KeyPair& account,
                         const crypto::Ed25519KeyPair& signer, std::string_view nickname = "bob.123") {
  // The identity alone picks the kind of vouch. A device vouch takes no identity, so two devices
  // with the same signature key would get vouches over the same input.
  const bool agent = identity.find("/agent.") != std::string::npos;
  const Bytes vouch = agent ? *sign_agent_vouch(signer, identity, sig) : *sign_device_vouch(signer, sig);
  // Gives one member, "ok":{...}, without outer braces, which is the form a relay handler returns.
  // The nickname goes in unescaped, so it must not hold quotes or backslashes.
  return R"("ok":{"signatureKey":")" + hex_encode(sig) + R"(","vouch":")" + hex_encode(vouch) +
         R"(","accountKey":")" + hex_encode(account.public_key) + R"(","nickname":")" +
         std::string(nickname) + R"("})";
}
// The account key shown and the key that vouches are the same pair, so the entry is consistent in
// itself. Rows that need a bad vouch call device_entry with two different pairs.
std::string good_entry(const std::string& identity, const Bytes& sig, const crypto::Ed25519KeyPair& account) {
  return device_entry(identity, sig, account, account);
}

// The default nickname equals device_entry's, so a pinned person passes the nickname comparison
// unless a row changes one side.
void pin(store::Store& store, const std::string& person, const crypto::Ed25519KeyPair& key,
         const char* nickname = "bob.123") {
  // In a void helper a failed ASSERT leaves the helper and not the test, so the row would go on
  // without its pin and fail further down as well.
  ASSERT_TRUE(store::remember_person(store, person, key.public_key, std::string(nickname)));
}

// A room awaiting confirmation whose adder stated `fingerprint` for kP.
void stated(store::Store& store, const char* room, const std::string& fingerprint) {
  // Writes the three rows directly, so the state does not depend on the code that normally
  // receives a room's roles.
  auto& conn = store.connection();
  exec(conn, "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room});
  exec(conn, "INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, 'x')", {room});
  // The keys column holds a JSON object from person id to fingerprint. The text is joined by hand,
  // so neither part may need escaping.
  exec(conn, "INSERT INTO role_confirm (room, n, hash, at, keys) VALUES (?1, 3, 'h', 77, ?2)",
       {room, "{\"" + kP + "\":\"" + fingerprint + "\"}"});
}

// Reduces vouched_keys to identity and accepted flag so that a row can state it as a short map.
// The key bytes are dropped here; the rejoin test below compares them.
std::map<std::string, bool> vouched(const RelayClient& client) {
  std::map<std::string, bool> out;
  for (const auto& [identity, key] : client.vouched_keys) out[identity] = key.accepted;
  return out;
}

// The defaults describe a call that leaves no trace, so a row names just what differs from that.
// Anything written beyond what the row names fails it.
struct Expected {
  // Zero and empty differ: 0 is a call that succeeded and confirmed nobody, empty is a call that
  // failed with `error`.
  std::optional<std::uint64_t> confirmed;  // else `error`
  std::string error;
  std::size_t lookups = 0;
  std::optional<Bytes> pinned;  // kP's pinned key afterwards
  // Compared with two counts, the changes for kP to the new key and the changes in the whole
  // table.
  std::int64_t key_changes = 0;
  std::int64_t unaccepted = 0;
  std::int64_t roles_failed = 0;
  std::map<std::string, bool> vouched;  // identity -> accepted
};

// Each row runs one call on its own store and relay, then checks the result, the number of
// requests and every place the call may write to. The error rows go through the same checks, which
// is how they show what stays after a call that ended early.
TEST(LookUpIdentity, ConfirmsOnlyVouchedMembersAndRecordsWhatItSawOfAChangedKey) {
  struct Row {
    const char* name;
    // Runs on the relay's store just before the call, for pins and rooms that must already exist.
    std::function<void(store::Store&)> before;
    std::vector<MemberKey> members;
    // Keyed by the identity asked for. A look-up of an identity that is not in the map makes at()
    // throw, so an unexpected request cannot pass unnoticed.
    std::map<std::string, std::string> answers;
    Expected expected;
  };
  const Bytes& kOld = old_key().public_key;
  const Bytes& kNew = new_key().public_key;
  const auto none = [](store::Store&) {};
  // In the row with one identity twice, the directory holds kSig1 while the first member shows
  // kSig2. The comparison fails and 0 are confirmed after one look-up; were the second member
  // compared instead, the result would be 1 and the key would be pinned.
  const Row rows[] = {
      {"first sight pins the key and the nickname",
       none,
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.confirmed = 1, .lookups = 1, .pinned = kNew, .vouched = {{kD1, true}}}},
      {"an agent's vouch covers its identity",
       none,
       {{kPAgent, kSigAgent}},
       {{kPAgent, good_entry(kPAgent, kSigAgent, new_key())}},
       {.confirmed = 1, .lookups = 1, .pinned = kNew, .vouched = {{kPAgent, true}}}},
      {"an empty list sends nothing", none, {}, {}, {.confirmed = 0}},
      // The same identity twice: one look-up, and only the first member's key is compared.
      {"the first member of an identity counts",
       none,
       {{kD1, kSig2}, {kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.confirmed = 0, .lookups = 1}},
      // The group shows another key than the directory: nothing is written.
      {"another signature key",
       none,
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig2, new_key())}},
       {.confirmed = 0, .lookups = 1}},
      {"a refusal passes on to the next member",
       none,
       {{kD1, kSig1}, {kD2, kSig2}},
       {{kD1, R"("err":"no such device")"}, {kD2, good_entry(kD2, kSig2, new_key())}},
       {.confirmed = 1, .lookups = 2, .pinned = kNew, .vouched = {{kD2, true}}}},
      // A bad vouch on first sight pins nothing.
      {"a vouch by another key",
       none,
       {{kD1, kSig1}},
       {{kD1, device_entry(kD1, kSig1, new_key(), old_key())}},
       {.confirmed = 0, .lookups = 1}},
      {"a pinned key other than the directory's, vouched by the new key",
       [&](store::Store& s) { pin(s, kP, old_key()); },
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.confirmed = 1,
        .lookups = 1,
        .pinned = kOld,
        .key_changes = 1,
        .unaccepted = 1,
        .vouched = {{kD1, false}}}},
      // The change is recorded before the vouch is looked at.
      {"a pinned key other than the directory's, with a bad vouch",
       [&](store::Store& s) { pin(s, kP, old_key()); },
       {{kD1, kSig1}},
       {{kD1, device_entry(kD1, kSig1, new_key(), old_key())}},
       {.confirmed = 0, .lookups = 1, .pinned = kOld, .key_changes = 1}},
      {"a nickname other than the stored one",
       [&](store::Store& s) { pin(s, kP, new_key()); },
       {{kD1, kSig1}},
       {{kD1, device_entry(kD1, kSig1, new_key(), new_key(), "bob.999")}},
       {.confirmed = 0, .lookups = 1, .pinned = kNew}},
      // Rooms p and s state an older fingerprint, q the directory's: both others are marked.
      {"trusted rooms stating another fingerprint",
       [&](store::Store& s) {
         // Room q agrees with the directory, yet the member is not confirmed and no key is pinned:
         // one disagreeing room is enough. The two failed roles expected are those of p and s.
         stated(s, "p", records::key_fingerprint(kOld));
         stated(s, "q", records::key_fingerprint(kNew));
         // Not computed from a key: a room is marked because its text differs from the directory
         // key's fingerprint, not because it matches some earlier key.
         stated(s, "s", "0123456789abcdef0123");
       },
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.confirmed = 0, .lookups = 1, .roles_failed = 2}},
      {"a stated fingerprint equal to the directory's key",
       [&](store::Store& s) { stated(s, "q", records::key_fingerprint(kNew)); },
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.confirmed = 1, .lookups = 1, .pinned = kNew, .vouched = {{kD1, true}}}},
      // An entry without a nickname ends the call; what the first member wrote stays.
      {"a malformed entry ends the call",
       none,
       {{kD1, kSig1}, {kD2, kSig2}},
       {{kD1, good_entry(kD1, kSig1, new_key())},
        {kD2, R"("ok":{"signatureKey":")" + hex_encode(kSig2) + R"(","vouch":"00","accountKey":"00"})"}},
       {.error =
            "the server sent something unexpected: the directory answer for " + kD2 + " is missing a key",
        .lookups = 2,
        .pinned = kNew,
        .vouched = {{kD1, true}}}},
      {"a member identity without a slash ends the call",
       none,
       {{"nodevice", kSig1}},
       {{"nodevice", good_entry("nodevice", kSig1, new_key())}},
       {.error = "the server sent something unexpected: not an identity: nodevice", .lookups = 1}},
      // remember_person's refusal rolls its pin back and ends the call.
      {"the nickname given to another person ends the call",
       [&](store::Store& s) { pin(s, kQ, old_key()); },
       {{kD1, kSig1}},
       {{kD1, good_entry(kD1, kSig1, new_key())}},
       {.error = "store: the server gave the nickname bob.123 to two people; not trusted", .lookups = 1}},
  };
  // All checks below are shared by the rows, so the trace is what tells which row a failure
  // belongs to.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Declared before the relay, so it is destroyed after it and the store inside the relay goes
    // first.
    TempDir dir;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"), {}, kNow);
    // The handler holds `row` by reference, which is fine because the relay ends with the loop
    // body.
    relay.set_handler("lookup", [&](const json::Value& request) {
      return row.answers.at(*request.find("identity")->if_string());
    });
    row.before(relay.store());
    auto confirmed = look_up_identity(relay.client(), row.members);
    const Expected& want = row.expected;
    if (want.confirmed) {
      // The value is read on the next line, so a failed call has to stop here. ASSERT leaves the
      // whole test, so later rows do not run.
      ASSERT_TRUE(confirmed) << confirmed.error().to_string();
      EXPECT_EQ(*confirmed, *want.confirmed);
    } else {
      ASSERT_FALSE(confirmed);
      EXPECT_EQ(confirmed.error().to_string(), want.error);
    }
    EXPECT_EQ(relay.requests_of("lookup").size(), want.lookups);
    // Two layers: the outer one says whether the store could be read, the inner one whether kP has
    // a pinned key at all.
    auto pinned = store::person_account_key(relay.store(), kP);
    ASSERT_TRUE(pinned);
    EXPECT_EQ(*pinned, want.pinned);
    auto& conn = relay.store().connection();
    // The filtered count and the total must both equal the expected number. With 1 expected, an
    // extra change for another person or key would leave the first count at 1 but raise the second
    // to 2.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM key_changes WHERE person = ?1 AND new_key = ?2", {kP, kNew}),
              want.key_changes);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM key_changes"), want.key_changes);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM unaccepted_devices WHERE account_key = ?1", {kNew}),
              want.unaccepted);
    EXPECT_EQ(count(conn, "SELECT count(*) FROM role_failed"), want.roles_failed);
    // Where room q exists it states the directory's own key, so it must stay unmarked even while
    // its neighbours are marked.
    EXPECT_EQ(count(conn, "SELECT count(*) FROM role_failed WHERE room = 'q'"), 0);
    // Also holds after an error: in the row with the malformed second entry, the first member's
    // entry remains.
    EXPECT_EQ(vouched(relay.client()), want.vouched);
  }
}

// The result has two layers. The outer one is a failure of the call, which no row expects; the
// inner one is the reason not to trust the identity, and is empty when the vouch was confirmed.
TEST(LookUpRejoinIdentity, TrustsOnlyAPinnedKeyAndGivesTheReasonOtherwise) {
  struct Row {
    const char* name;
    bool pinned;  // kP's key pinned as the old key before
    std::string answer;
    std::optional<std::string> reason;
    std::size_t lookups;
    std::int64_t key_changes;
  };
  // The pinned key is the old one here, so old_key() makes the good entries and new_key() the
  // changed one. The changed key vouches correctly and is still refused, whereas look_up_identity
  // above counts such a member and enters it as not accepted.
  const Row rows[] = {
      {"no pinned key sends nothing", false, good_entry(kD1, kSig1, old_key()),
       kP + "'s account key is not pinned on this device; not adding a rejoin", 0, 0},
      {"the pinned key vouching confirms", true, good_entry(kD1, kSig1, old_key()), std::nullopt, 1, 0},
      // The relay's text is passed on unchanged and nothing is written.
      {"a refusal", true, R"("err":"no such device")",
       "the directory does not hold " + kD1 + ": no such device", 1, 0},
      {"a malformed entry", true, R"("ok":{"signatureKey":"zz"})",
       "the directory answer for " + kD1 + " is missing a key", 1, 0},
      {"another account key is recorded and refused", true, good_entry(kD1, kSig1, new_key()),
       kP + "'s account key changed; not trusted", 1, 1},
      {"a vouch that does not check out", true, device_entry(kD1, kSig1, old_key(), new_key()),
       "the vouch for " + kD1 + " does not check out with " + kP + "'s account key", 1, 0},
      {"another nickname", true, device_entry(kD1, kSig1, old_key(), old_key(), "bob.999"),
       "the server named bob.123 differently than before (bob.999); not trusted", 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScriptedClient relay(open_store(dir, "e", person_id('e') + "/desk"), {}, kNow);
    // One answer for any request, since a single identity is looked up. The row without a pin
    // expects no request, so its answer goes unused.
    relay.set_handler("lookup", [&](const json::Value&) { return row.answer; });
    if (row.pinned) pin(relay.store(), kP, old_key());
    auto checked = look_up_rejoin_identity(relay.client(), kD1);
    // A refusal or a malformed entry is a reason and not an error here, unlike the list look-up,
    // which a malformed entry ends.
    ASSERT_TRUE(checked) << checked.error().to_string();
    EXPECT_EQ(*checked, row.reason);
    EXPECT_EQ(relay.requests_of("lookup").size(), row.lookups);
    auto& conn = relay.store().connection();
    EXPECT_EQ(count(conn, "SELECT count(*) FROM key_changes"), row.key_changes);
    // It never pins: the person stays unknown or keeps the old key.
    auto pinned = store::person_account_key(relay.store(), kP);
    ASSERT_TRUE(pinned);
    // The explicit optional type is needed because Bytes and nullopt have no common type for the
    // conditional.
    EXPECT_EQ(*pinned, row.pinned ? std::optional<Bytes>(old_key().public_key) : std::nullopt);
    // Any reason means no entry at all, not even one with accepted false.
    if (row.reason) {
      EXPECT_TRUE(relay.client().vouched_keys.empty());
    } else {
      // Asserted first because at() below would throw on a missing entry.
      ASSERT_EQ(relay.client().vouched_keys.count(kD1), 1u);
      EXPECT_EQ(relay.client().vouched_keys.at(kD1).key, kSig1);
      EXPECT_TRUE(relay.client().vouched_keys.at(kD1).accepted);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::net
