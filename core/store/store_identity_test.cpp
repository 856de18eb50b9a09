/*
 * Exercises a store's own identity, its account key, the people it remembers, sealed person data,
 * the start-over records and the snapshot helpers. Fixture cases call the store functions on
 * store_ and use conn() to count or plant rows behind them; the plain TEST cases that need a
 * database open their own in a TempDir. Many calls return two layers, an outer result for success
 * and an inner optional for presence, so `x && *x` asks for both. Refusals are mostly compared by
 * their whole message, so rewording an error in the store means changing it here too.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/queries.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

// The person part of an identity: 32 hex characters, to which the tests add a slash and a device
// name. The fixed digits in the key code test were taken with this value, so changing it means new
// digits there.
constexpr const char* kPerson = "0123456789abcdef0123456789abcdef";

// Adds nothing to its base and only gives these cases a suite name. GoogleTest does not let TEST
// and TEST_F share one suite, which is why the plain cases are named StoreIdentity.
class StoreIdentityTest : public testing::FakeStoreTest {
 protected:
};

TEST_F(StoreIdentityTest, SetIdentityOnceAndSignChallenges) {
  const std::string identity = std::string(kPerson) + "/laptop";
  auto pk = set_identity(*store_, identity);
  ASSERT_TRUE(pk) << pk.error().message();
  // The key handed back must be one the MLS port holds, or the store would show a public key it
  // cannot sign for.
  EXPECT_EQ(mls_->signature_keys.count(*pk), 1u);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM person_keys"), 0);  // no account key yet

  // A second identity is refused even for the same person under another device name. The read
  // below shows that the refused call left the first name and key in place.
  auto again = set_identity(*store_, std::string(kPerson) + "/other");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "store: this store already has an identity");
  auto own = own_identity(*store_);
  ASSERT_TRUE(own && *own);
  EXPECT_EQ((*own)->identity, identity);
  EXPECT_EQ((*own)->signature_key, *pk);

  const Bytes nonce(32, 9);
  auto sig = sign_connect_challenge(*store_, nonce);
  ASSERT_TRUE(sig) << sig.error().message();
  // The signed text is rebuilt by hand: a fixed prefix, the full identity, a colon, then the 32
  // raw nonce bytes. Both ends must build the same bytes, so a change of layout in the store has
  // to fail here.
  const Bytes text = concat(to_bytes("nolvane connect v1:" + identity + ":"), nonce);
  EXPECT_TRUE(crypto::ed25519_verify(*pk, text, *sig));
  // A nonce of another length is an error that names the length it got, here 5, and nothing is
  // signed.
  auto short_nonce = sign_connect_challenge(*store_, Bytes(5, 1));
  ASSERT_FALSE(short_nonce);
  EXPECT_EQ(short_nonce.error().message(), "store: a nonce is 32 bytes, not 5");
}

TEST_F(StoreIdentityTest, SetIdentityAfterAccountKeyRecordsOwnPerson) {
  // The reverse order of the first test. With an account key already there, set_identity must also
  // record the store's own person, while without one it leaves person_keys empty.
  auto account = make_account_key(*store_);
  ASSERT_TRUE(account) << account.error().message();
  ASSERT_TRUE(set_identity(*store_, std::string(kPerson) + "/laptop"));
  auto pinned = person_account_key(*store_, kPerson);
  ASSERT_TRUE(pinned && *pinned);
  EXPECT_EQ(**pinned, *account);
  // No nickname was given when the own person was recorded, so the lookup succeeds with an empty
  // optional.
  auto nick = person_nickname(*store_, kPerson);
  ASSERT_TRUE(nick);
  EXPECT_FALSE(*nick);
  auto code = own_key_code(*store_);
  ASSERT_TRUE(code);
  // The code is made from the person part alone, so own_key_code has to cut "/laptop" off the
  // stored identity first.
  EXPECT_EQ(*code, account_key_code(kPerson, *account));
}

// The signature key goes into the MLS tables inside set_identity's
// transaction: a later failure takes it back out.
TEST(StoreIdentity, FailedSetIdentityTakesBackTheSignatureKey) {
  // Declared before the store, so it is destroyed after it and the folder outlasts the open
  // database.
  TempDir dir;
  auto store = Store::open(dir.path() / "s.db", test_key(), false);
  ASSERT_TRUE(store);
  // The trigger makes the last insert fail on demand. RAISE(ABORT) undoes only its own statement
  // and leaves the transaction open, so the rollback has to come from set_identity; the
  // in_transaction check below would catch a transaction left hanging. As a TEMP trigger it
  // belongs to this connection and is not written to the database file.
  exec(store->connection(),
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON own_identity BEGIN SELECT RAISE(ABORT, 'refused here'); "
       "END");
  auto set = set_identity(*store, "p/d");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "store: refused here");
  EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM own_identity"), 0);
  EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM mls_storage"), 0);
  EXPECT_FALSE(store->connection().in_transaction());
  // With the trigger gone the same call succeeds. That works only if the failed try left no
  // identity behind, since a second one is refused.
  exec(store->connection(), "DROP TRIGGER refuse");
  ASSERT_TRUE(set_identity(*store, "p/d"));
  EXPECT_EQ(count(store->connection(), "SELECT count(*) FROM mls_storage WHERE kind = 4"), 1);
}

TEST_F(StoreIdentityTest, AccountKeyStoredFormAndVouch) {
  auto pk = make_account_key(*store_);
  ASSERT_TRUE(pk);
  auto stored = account_key_pair(*store_);
  ASSERT_TRUE(stored);
  const std::string text = to_string(stored->view());
  // rfind with position 0 can match only at the start, so a result of 0 means the text begins this
  // way. Together with the ending below it pins the member order of the stored text, which another
  // reader of the same text may depend on.
  EXPECT_EQ(text.rfind("{\"private\":[", 0), 0u) << text;
  EXPECT_TRUE(text.ends_with(",\"signature_scheme\":\"ED25519\"}")) << text;
  // The public key exists three times: returned by make_account_key, inside the stored text and in
  // a column of its own. All three must agree.
  auto parsed = parse_account_key(*stored);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->public_key, *pk);
  auto public_col = account_public_key(*store_);
  ASSERT_TRUE(public_col && *public_col);
  EXPECT_EQ(**public_col, *pk);

  const Bytes device_key(32, 0x42);
  auto vouch = vouch_for_device(*store_, device_key);
  ASSERT_TRUE(vouch);
  // The vouch covers a prefix and the raw device key. The prefix differs from that of the connect
  // challenge, so a signature made for one purpose does not verify for the other.
  EXPECT_TRUE(crypto::ed25519_verify(*pk, concat(to_bytes("nolvane device vouch v1:"), device_key), *vouch));

  auto again = adopt_account_key(*store_, stored->view());  // even the same key
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "store: this store already has an account key");
}

TEST_F(StoreIdentityTest, AdoptRefusesWhatIsNotAnEd25519Pair) {
  auto pair = crypto::ed25519_generate();
  ASSERT_TRUE(pair);
  std::string good = to_string(write_account_key(*pair).view());
  std::string ecdsa = good;
  // Only the 7 characters of the scheme name change and the key bytes stay as they were, so the
  // scheme alone must cause the refusal.
  ecdsa.replace(ecdsa.find("ED25519"), 7, "ECDSA_SECP256R1_SHA256");
  auto other = crypto::ed25519_generate();
  std::string mixed = good;
  const std::string other_public = to_string(write_account_key(*other).view());
  // Takes everything before "public" from the first key and the rest from the second. Each half is
  // well formed by itself, so only a check that the two belong together can refuse it. The cut
  // relies on the private half being written first.
  mixed = mixed.substr(0, mixed.find("\"public\"")) + other_public.substr(other_public.find("\"public\""));
  struct Case {
    const char* name;
    std::string stored;
    // The full message expected. When empty, only the common prefix is compared, because the rest
    // is the JSON parser's own wording.
    std::string text;
  };
  // In the last case 256 is one above the largest byte value, so it must be refused and not cut
  // down to 0.
  const Case cases[] = {
      {"another scheme", ecdsa, "store: not an Ed25519 account key"},
      {"halves of two keys", mixed,
       "store: not an account key: its public half does not belong to its private half"},
      {"not JSON", "{\"private\":", ""},
      {"byte out of range", "{\"private\":[256],\"public\":[],\"signature_scheme\":\"ED25519\"}",
       "store: not an account key: `private` holds a value that is not a byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto adopted = adopt_account_key(*store_, to_bytes(c.stored));
    ASSERT_FALSE(adopted);
    if (c.text.empty()) {
      EXPECT_EQ(adopted.error().message().rfind("store: not an account key: ", 0), 0u)
          << adopted.error().message();
    } else {
      EXPECT_EQ(adopted.error().message(), c.text);
    }
    // No refusal may leave a row. The cases share one store, and the good key adopted after the
    // loop would be turned away if an earlier case had stored something.
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM account_key"), 0);
  }
  ASSERT_TRUE(adopt_account_key(*store_, to_bytes(good)));
  auto stored = account_key_pair(*store_);
  ASSERT_TRUE(stored);
  EXPECT_EQ(to_string(stored->view()), good);  // kept byte for byte
}

TEST_F(StoreIdentityTest, PeopleArePinnedAndNamedOnce) {
  const Bytes key_a(32, 1), key_b(32, 2);
  // One call of remember_person with the error expected of it. The steps run in order on one
  // store, so each builds on what the earlier ones stored.
  struct Step {
    const char* name;
    const char* person;
    Bytes key;
    std::optional<std::string> nickname;
    std::string error;  // empty: succeeds
  };
  // The first step pins aa to key_a and the second adds the nickname, which a repeat may confirm
  // but not change. The changed key comes without a nickname, so only the key can be at fault. In
  // the last step bb is new and its key is fine, yet alice already belongs to aa.
  const Step steps[] = {
      {"first sight", "aa", key_a, std::nullopt, ""},
      {"nickname set", "aa", key_a, "alice", ""},
      {"same nickname again", "aa", key_a, "alice", ""},
      {"another nickname", "aa", key_a, "ally",
       "store: the server named alice differently than before (ally); not trusted"},
      {"changed key", "aa", key_b, std::nullopt, "store: aa's account key changed; not trusted"},
      {"nickname taken", "bb", key_b, "alice",
       "store: the server gave the nickname alice to two people; not trusted"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto done = remember_person(*store_, s.person, s.key, s.nickname);
    if (s.error.empty()) {
      EXPECT_TRUE(done) << done.error().message();
    } else {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), s.error);
    }
  }
  // The refused newcomer is not pinned either: remember_person is all or nothing.
  auto bb = person_account_key(*store_, "bb");
  ASSERT_TRUE(bb);
  EXPECT_FALSE(*bb);
  auto nick_bb = person_nickname(*store_, "bb");
  ASSERT_TRUE(nick_bb);
  EXPECT_FALSE(*nick_bb);
  // Somebody never seen is an empty answer, not an error.
  auto nobody = person_nickname(*store_, "zz");
  ASSERT_TRUE(nobody);
  EXPECT_FALSE(*nobody);
  // The own person's name and key come from the store, so without an identity there is nothing to
  // record.
  auto own = remember_own_person(*store_, "me");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message(), "store: this store has no identity yet");
}

TEST_F(StoreIdentityTest, PersonDataOpensOnlyWithTheAccountKey) {
  json::Value data;
  data.set("name", "Ada");
  data.set("devices", json::Value(json::Array{json::Value("a/b")}));
  auto no_key = seal_person_data(*store_, data);
  ASSERT_FALSE(no_key);
  EXPECT_EQ(no_key.error().message(), "store: this store has no account key");

  ASSERT_TRUE(make_account_key(*store_));
  auto sealed = seal_person_data(*store_, data);
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto opened = open_person_data(*store_, *sealed);
  ASSERT_TRUE(opened) << opened.error().message();
  // The data text is written with sorted members, so they come back sorted.
  EXPECT_EQ(json::write(opened->data()), json::write(data, json::KeyOrder::sorted));

  Bytes flipped = *sealed;
  // Flipping one bit surely changes the byte, and a single changed byte must keep the whole body
  // from opening.
  flipped.back() ^= 1;
  struct Case {
    const char* name;
    Bytes sealed;
    const char* text;
  };
  // Input that is too short gets its own message with the length, apart from the one for a body
  // that fails to open.
  const Case cases[] = {
      {"a changed byte", flipped,
       "refused: the person data body does not open (it is another account's data, a setting, or its bytes "
       "changed)"},
      {"too short", Bytes(27, 0),
       "refused: the person data is 27 bytes, too short to hold a nonce and a tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = open_person_data(*store_, c.sealed);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), c.text);
  }
}

// Opened person data may hold a key as hex; what it drops is wiped in place.
TEST(StoreIdentity, WipingPersonDataClearsEveryTextAtAnyDepthAndKeepsTheKeys) {
  const std::string key(64, 'f');
  json::Value inner;
  inner.set("key", key);
  json::Value data;
  data.set("history", inner);
  data.set("list", json::Value(json::Array{json::Value(key), json::Value(7)}));
  data.set("size", 12);
  // Both pointers lead into strings held by data and are read again after the wipe. That holds
  // only because wipe_texts overwrites characters where they are; replacing a value would leave
  // the pointers dangling.
  const std::string* in_object = data.find("history")->find("key")->if_string();
  const std::string* in_array = (*data.find("list")->if_array())[0].if_string();
  wipe_texts(data);
  for (const std::string* text : {in_object, in_array}) {
    // The length stays at 64 and every character becomes a zero byte. Emptying the string instead
    // could leave the old characters in its buffer.
    ASSERT_EQ(text->size(), key.size());
    EXPECT_EQ(*text, std::string(key.size(), '\0'));
  }
  EXPECT_EQ(data.find("size")->if_unsigned(), 12u);
  EXPECT_NE(data.find("history"), nullptr);
}

TEST(StoreIdentity, KeyCodeHasFiveGroupsAndLeadingZeros) {
  EXPECT_EQ(account_key_code(kPerson, Bytes{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}),
            "2621 0843 3220 5234 1630");
  // With this key the first two groups are 583 and 703, which must be padded to 0583 and 0703 so
  // that each group keeps four digits.
  Bytes small(32, 0);
  small[0] = 3;
  EXPECT_EQ(account_key_code(kPerson, small), "0583 0703 3245 8311 1441");
}

TEST_F(StoreIdentityTest, StartOverCheckAndRecords) {
  ASSERT_TRUE(check_start_over_allowed(*store_, kPerson));
  ASSERT_TRUE(insert_new_room(*store_, "r", "r", RoomRoles{.owner = std::string(32, 'a')}));
  auto with_room = check_start_over_allowed(*store_, kPerson);
  ASSERT_FALSE(with_room);
  EXPECT_EQ(with_room.error().message(),
            "refused: this store holds a room; finish the restore or start with an empty store");

  // Starting over does not run the check itself: it succeeds here although the room made the check
  // fail just above. Callers have to ask check_start_over_allowed first.
  auto pk = start_over_with_account_key(*store_);
  ASSERT_TRUE(pk) << pk.error().message();
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM start_over"), 1);
  auto pending = start_over_pending(*store_);
  ASSERT_TRUE(pending && *pending);
  EXPECT_TRUE(check_start_over_allowed(*store_, kPerson));  // a pending start-over goes on
  // The pending record lets the check pass but does not allow a second key. The first one stays.
  auto second = start_over_with_account_key(*store_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(),
            "store: this store already has an account key; a start-over cannot replace it");

  ASSERT_TRUE(finish_start_over(*store_));
  ASSERT_TRUE(finish_start_over(*store_));  // nothing left to remove is fine
  pending = start_over_pending(*store_);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  // With the record removed, the account key blocks a new start-over. The store was given a room
  // as well, yet the key is the reason named, so it is looked at first.
  auto key_check = check_start_over_allowed(*store_, kPerson);
  ASSERT_FALSE(key_check);
  EXPECT_EQ(key_check.error().kind(), StoreError::Kind::Refused);
  EXPECT_EQ(key_check.error().message(),
            "refused: this store already has an account key; it cannot start over");
  auto public_col = account_public_key(*store_);
  ASSERT_TRUE(public_col && *public_col);
  EXPECT_EQ(**public_col, *pk);
}

// What a start-over accepts: an empty store, or one whose only content is
// the waiting person's own identity (a failed link or restore stored it).
TEST(StoreIdentity, StartOverAcceptsAnOwnIdentityAlone) {
  // The general refusal, expected in each refused row that has an identity. Rows without one
  // expect the more exact message about the key or the room.
  constexpr const char* kNotEmpty =
      "refused: this store is not empty; finish the restore or start with an empty store";
  struct Row {
    const char* name;
    // Borrowed from the strings own and other below, which must live as long as the rows. Null
    // means that no identity is stored.
    const char* identity;  // stored first, when set
    bool account_key;
    bool room;
    const char* refusal;  // empty: allowed
  };
  const std::string own = std::string(kPerson) + "/laptop";
  // Same device name but another person, so the row using it shows that the part before the slash
  // decides.
  const std::string other = std::string(32, 'f') + "/laptop";
  const Row rows[] = {
      {"empty", nullptr, false, false, ""},
      {"own identity alone", own.c_str(), false, false, ""},
      // Another person's computer is not this person's to start over.
      {"identity of another person", other.c_str(), false, false, kNotEmpty},
      // A cut link or restore that adopted the account key.
      {"own identity and account key", own.c_str(), true, false, kNotEmpty},
      // A cut restore that applied pieces.
      {"own identity, account key and room", own.c_str(), true, true, kNotEmpty},
      {"own identity and room", own.c_str(), false, true, kNotEmpty},
      {"account key alone", nullptr, true, false,
       "refused: this store already has an account key; it cannot start over"},
      {"room alone", nullptr, false, true,
       "refused: this store holds a room; finish the restore or start with an empty store"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row needs a new store, because an identity or account key can be set only once.
    TempDir dir;
    auto store = Store::open(dir.path() / "s.db", test_key(), false);
    ASSERT_TRUE(store);
    if (row.identity) {
      ASSERT_TRUE(set_identity(*store, row.identity));
    }
    if (row.account_key) {
      ASSERT_TRUE(make_account_key(*store));
    }
    if (row.room) {
      ASSERT_TRUE(insert_new_room(*store, "r", "r", RoomRoles{.owner = std::string(32, 'a')}));
    }
    auto allowed = check_start_over_allowed(*store, kPerson);
    if (*row.refusal == '\0') {
      EXPECT_TRUE(allowed) << allowed.error().message();
    } else {
      ASSERT_FALSE(allowed);
      EXPECT_EQ(allowed.error().kind(), StoreError::Kind::Refused);
      EXPECT_EQ(allowed.error().message(), row.refusal);
    }
  }
}

TEST_F(StoreIdentityTest, SnapshotHelpers) {
  auto none = require_identity_for_snapshot(*store_);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: this store has no identity yet; it cannot take a snapshot in");
  // Inserted by SQL to get a stored name without the slash that parts person from device. Having
  // an identity is not enough for a snapshot; its name must split as well.
  exec(conn(), "INSERT INTO own_identity (id, identity, signature_key) VALUES (1, 'loner', x'00')");
  auto bad = require_identity_for_snapshot(*store_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "store: this store's identity is not a person/device name: loner");

  auto empty = max_rowid_per_room(*store_, "messages");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto has = has_messages(*store_);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  // The rows get rowids 1, 2 and 3 in rooms a, b and a.
  for (int i = 0; i < 3; ++i) {
    exec(conn(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
         "'person', 1, '')",
         {"m" + std::to_string(i), i == 1 ? "b" : "a"});
  }
  exec(conn(), "UPDATE messages SET deleted = 1");
  // Really removes rowid 3, so room a falls back to 1 while b stays at 2. The rows that are only
  // marked deleted still count towards the maximum.
  exec(conn(), "DELETE FROM messages WHERE id = 'm2'");
  auto per_room = max_rowid_per_room(*store_, "messages");
  ASSERT_TRUE(per_room);
  EXPECT_EQ(*per_room, (std::map<std::string, std::int64_t>{{"a", 1}, {"b", 2}}));
  has = has_messages(*store_);
  EXPECT_TRUE(has && *has);  // deleted messages count
  // The table name is an argument, so text that is more than a name must come back as an error and
  // not run as SQL.
  EXPECT_FALSE(max_rowid_per_room(*store_, "messages; DROP TABLE rooms"));

  exec(conn(), "CREATE TEMP TABLE snapshot_lines (n INTEGER PRIMARY KEY, line TEXT NOT NULL)");
  exec(conn(), "INSERT INTO snapshot_lines (n, line) VALUES (1, 'head'), (2, 'next')");
  auto first = first_snapshot_line(*store_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "head");
  auto missing = snapshot_line(*store_, 3);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "store: Query returned no rows");
}

}  // namespace
}  // namespace nolvane::core::store
