/*
 * Checks how signed display names are made, verified and listed for a room. make_me gives the
 * store an identity and an account key, and remember_person pins the keys of other people. The
 * tests then sign records with the right or a wrong key and expect verify_profile_record and
 * room_profiles to accept only those signed by the key held for the named person. Time comes from
 * a manual clock, so the record texts can be compared exactly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/records/profile.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/display_names.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kMyDevice;
using testing::kTestNowMs;

// The tests set the identity to kMyDevice and expect records that name this person, so the two
// constants have to change together.
constexpr const char* kMyPerson = "0123456789abcdef0123456789abcdef";
constexpr const char* kPeer = "fedcba9876543210fedcba9876543210";
constexpr const char* kStranger = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// Throws instead of returning an error so that it can be used inside an expression; the test
// framework reports the exception as a failed test.
crypto::Ed25519KeyPair new_key() {
  auto pair = crypto::ed25519_generate();
  if (!pair) throw std::runtime_error("no key");
  return std::move(*pair);
}

class StoreDisplayNamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open_with(dir_.path() / "s.db", testing::test_key(), false, testing::fake_factory(mls_),
                              clock_);
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
  }
  // This store's identity and account key; the own person's pinned row is
  // dropped, as on a device that never pinned itself.
  void make_me() {
    ASSERT_TRUE(set_identity(*store_, kMyDevice));
    ASSERT_TRUE(make_account_key(*store_));
    // With no pinned row left, an own record can verify only through the account key itself.
    exec(store_->connection(), "DELETE FROM person_keys");
    auto stored = account_key_pair(*store_);
    ASSERT_TRUE(stored);
    auto pair = parse_account_key(*stored);
    ASSERT_TRUE(pair);
    // This is the same pair the store signs with, so tests can sign own records and check the
    // store's signatures without going through it.
    mine_.emplace(std::move(*pair));
  }

  testing::TempDir dir_;
  ManualClock clock_{kTestNowMs};
  std::shared_ptr<testing::FakeMlsState> mls_ = std::make_shared<testing::FakeMlsState>();
  // Members are destroyed in reverse order, so the store goes before the directory, the clock and
  // the fake MLS state it was opened with.
  std::optional<Store> store_;
  // Empty until make_me has run, so a test must call that before it uses the pair.
  std::optional<crypto::Ed25519KeyPair> mine_;
};

TEST_F(StoreDisplayNamesTest, MakeProfileRecordChecksTheNameAndIds) {
  make_me();
  const std::string name64(64, 'n');
  std::string e_acute_64;
  // Each character takes two bytes in UTF-8, so the text is 128 bytes long and passes only if the
  // limit of 64 counts characters.
  for (int i = 0; i < 64; ++i) e_acute_64 += "\xc3\xa9";
  struct Case {
    const char* name;
    std::string room;
    std::string display;
    std::optional<std::string> stored;  // the name in the record; none: refused
    std::string refusal;
  };
  // Blanks are cut before anything is checked. The first name ends in a no-break space (c2 a0) and
  // a plain one, and both go; the second is 66 characters with its blanks and 64 without; a name
  // of blanks alone is refused as empty.
  const Case cases[] = {
      {"blanks around the name are cut", "r", "  Ann\xc2\xa0 ", "Ann", ""},
      {"64 characters", "r", " " + name64 + " ", name64, ""},
      {"64 characters of two bytes each", "r", e_acute_64, e_acute_64, ""},
      {"65 characters", "r", name64 + "n", std::nullopt, "a display name must be at most 64 characters"},
      {"only blanks", "r", "   ", std::nullopt, "a display name must not be empty"},
      {"a line break", "r", "An\nn", std::nullopt, "a display name must not hold control characters"},
      {"an empty room", "", "Ann", std::nullopt, "room: must not be empty"},
      {"a room that is no id", "r/1", "Ann", std::nullopt,
       "room: may only hold letters, digits, '-' and '_'"},
      // The name is checked before the ids.
      {"a bad name in a bad room", "", "", std::nullopt, "a display name must not be empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = make_profile_record(*store_, c.room, c.display);
    if (!c.stored) {
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error().kind(), StoreError::Kind::Refused);
      EXPECT_EQ(made.error().message(), "refused: " + c.refusal);
      continue;
    }
    ASSERT_TRUE(made) << made.error().message();
    // The expected text is rebuilt from the cut name and the fixed clock, so the record must carry
    // the stored form of the name and not the one passed in.
    EXPECT_EQ(made->record, records::display_name_record_text(kMyPerson, c.room, *c.stored, kTestNowMs));
    auto sig = hex_decode(made->sig);
    ASSERT_TRUE(sig);
    EXPECT_TRUE(is_lower_hex(made->sig));
    // The signature is checked twice: here directly against the public key, and below through the
    // store's own choice of key.
    EXPECT_TRUE(records::verify_display_name_signature(mine_->public_key, made->record, *sig));
    EXPECT_TRUE(verify_profile_record(*store_, kMyPerson, made->record, made->sig).value());
  }
  // The loop compares with text from the records code, so a change of format there would pass
  // unnoticed. This literal pins the exact bytes, key order and spacing included, because the
  // signature covers bytes and not meaning.
  EXPECT_EQ(make_profile_record(*store_, "r", "Ann")->record,
            R"({"at":1700000000000,"name":"Ann","person":"0123456789abcdef0123456789abcdef","room":"r"})");
  // Making a record only returns it; storing it is a separate step.
  EXPECT_EQ(count(store_->connection(), "SELECT count(*) FROM profiles"), 0);
}

// The needs are met one at a time, so each failure is seen with the earlier ones out of the way:
// first the identity, then the account key, then a usable clock.
TEST_F(StoreDisplayNamesTest, MakeProfileRecordNeedsAnIdentityAndAKey) {
  auto none = make_profile_record(*store_, "r", "Ann");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: this store has no identity yet");
  // Refused is kept for names and ids that break a rule, so a caller can tell a bad name from a
  // store that is not set up.
  EXPECT_NE(none.error().kind(), StoreError::Kind::Refused);

  ASSERT_TRUE(set_identity(*store_, kMyDevice));
  auto keyless = make_profile_record(*store_, "r", "Ann");
  ASSERT_FALSE(keyless);
  EXPECT_EQ(keyless.error().message(), "store: this store has no account key");

  ASSERT_TRUE(make_account_key(*store_));
  clock_.set_ms(-1);
  auto early = make_profile_record(*store_, "r", "Ann");
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().message().starts_with("store: the clock is before 1970: "));
  EXPECT_EQ(count(store_->connection(), "SELECT count(*) FROM profiles"), 0);
}

// A person id that is no id text is refused by its field name.
TEST(StoreDisplayNameRecord, PersonIsCheckedAfterTheName) {
  auto pair = new_key();
  // The slash parts person from device in a full identity, so it cannot be part of a person id.
  auto bad = as_store_result(records::make_display_name_record(pair, "a/b", "r", "Ann", 1));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "refused: person: may only hold letters, digits, '-' and '_'");
  // The byte ff occurs nowhere in valid UTF-8, so no record text can be built. That comes back as
  // a Db error, not as a refusal.
  auto not_text = as_store_result(records::make_display_name_record(pair, "p", "r", "A\xff", 1));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind(), StoreError::Kind::Db);
  EXPECT_EQ(not_text.error().message(),
            "store: the display-name record is not text: the name is not valid UTF-8");
}

TEST_F(StoreDisplayNamesTest, VerifyUsesTheKeyHeldForThePerson) {
  make_me();
  const auto peer = new_key();
  const auto stranger = new_key();
  ASSERT_TRUE(remember_person(*store_, kPeer, peer.public_key, std::nullopt));
  // Takes the key and the person separately, so a record can name one person and be signed by
  // another.
  auto sign = [](const crypto::Ed25519KeyPair& key, const char* person) {
    return records::sign_display_name_record(key, person, "r", "Name", 5);
  };
  const records::RecordIn own = sign(*mine_, kMyPerson);
  // The peer's key is pinned, but for the peer only; it must not vouch for this store's own
  // person.
  const records::RecordIn own_by_peer = sign(peer, kMyPerson);
  const records::RecordIn peers = sign(peer, kPeer);
  const records::RecordIn peer_by_me = sign(*mine_, kPeer);
  const records::RecordIn strangers = sign(stranger, kStranger);
  std::string upper = peers.sig;
  // The cast matters because toupper is undefined for a negative char.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::string person;
    records::RecordIn record;
    bool good;
  };
  // The bad signatures differ in how they fail. One added blank leaves the JSON meaning as it was
  // but changes the signed bytes, and cutting one digit from the 128 of an Ed25519 signature
  // leaves 127, which is no whole number of bytes.
  const Case cases[] = {
      {"own record without a pinned row", kMyPerson, own, true},
      {"own person signed by another key", kMyPerson, own_by_peer, false},
      {"the whole identity is not the person", kMyDevice, own, false},
      {"a pinned person", kPeer, peers, true},
      {"a pinned person signed by this account", kPeer, peer_by_me, false},
      {"no pinned key, a good signature", kStranger, strangers, false},
      {"upper-case hex", kPeer, {peers.record, upper}, true},
      {"a changed record", kPeer, {peers.record + " ", peers.sig}, false},
      {"an odd-length signature", kPeer, {peers.record, peers.sig.substr(1)}, false},
      {"a signature that is not hex", kPeer, {peers.record, "zz" + peers.sig.substr(2)}, false},
      {"an empty signature", kPeer, {peers.record, ""}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = verify_profile_record(*store_, c.person, c.record.record, c.record.sig);
    // A record that fails its check is a false result, not an error; errors are left for a store
    // that could not do the check.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.good);
  }
}

// A store with no identity checks every record against pinned keys.
TEST_F(StoreDisplayNamesTest, VerifyWithoutAnIdentityUsesPinnedKeys) {
  const auto peer = new_key();
  ASSERT_TRUE(remember_person(*store_, kPeer, peer.public_key, std::nullopt));
  const auto rec = records::sign_display_name_record(peer, kPeer, "r", "Name", 5);
  EXPECT_TRUE(verify_profile_record(*store_, kPeer, rec.record, rec.sig).value());
  // Without an identity nobody is the own person, and no key is pinned for this one, so there is
  // nothing to check against and the answer is false.
  EXPECT_FALSE(verify_profile_record(*store_, kMyPerson, rec.record, rec.sig).value());
}

TEST_F(StoreDisplayNamesTest, RoomProfilesDropRowsThatFailTheirCheck) {
  make_me();
  const auto peer = new_key();
  const auto forger = new_key();
  ASSERT_TRUE(remember_person(*store_, kPeer, peer.public_key, std::nullopt));
  // The stranger does have a pinned key, just not the one that signs below, so the forged row
  // fails on its signature and not for want of a key.
  ASSERT_TRUE(remember_person(*store_, kStranger, new_key().public_key, std::nullopt));
  struct Put {
    const char* room;
    const char* person;
    const crypto::Ed25519KeyPair* key;
    const char* name;
  };
  const Put puts[] = {
      {"r", kPeer, &peer, "Pia"},
      {"r", kMyPerson, &*mine_, "Me"},
      {"r", kStranger, &forger, "Forged"},  // signed with another key than the pinned one
      {"q", kPeer, &peer, "Elsewhere"},
  };
  // put_profile takes the forged row as well, so it is the reading side that has to drop it.
  for (const Put& p : puts) {
    const auto rec = records::sign_display_name_record(*p.key, p.person, p.room, p.name, 9);
    ASSERT_TRUE(put_profile(*store_, p.room, p.person, p.name, 9, rec.record, rec.sig));
  }
  // This row fails on two counts: no key is pinned for b, and its signature has an odd number of
  // digits. It must vanish from the list without failing the whole read.
  exec(store_->connection(),
       "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('r', 'b', 'Bad', 1, "
       "'x', 'abc')");
  auto rows = room_profiles(*store_, "r");
  ASSERT_TRUE(rows) << rows.error().message();
  std::vector<std::string> names;
  for (const ProfileRow& row : *rows) names.push_back(row.person + "=" + row.name);
  // Pia was put first but is expected last: the rows come in order of person id, where 0123...
  // sorts before fedc..., not in order of insertion.
  EXPECT_EQ(names, (std::vector<std::string>{std::string(kMyPerson) + "=Me", std::string(kPeer) + "=Pia"}));
  EXPECT_EQ(room_profiles(*store_, "empty").value(), std::vector<ProfileRow>{});
}

}  // namespace
}  // namespace nolvane::core::store
