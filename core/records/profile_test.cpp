/*
 * Tests display-name records from signing to storing, against an in-memory store, fixed keys and a
 * fixed clock. The fixture signs whatever text a test hands it, so a malformed record can still
 * carry a good signature and is refused for its content. One table covers the rules on the text
 * and its members. The next test covers signatures, presence, age and store failure in steps that
 * build on one store, and the last covers repeated members and trimming.
 */
#include "core/records/profile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "base/encoding.h"

namespace nolvane::core::records {
namespace {

// Both must pass the account id check, which the table below shows refusing "A".
const std::string kAlice(32, 'a');
const std::string kBob(32, 'b');
// Passed as the local clock, so the limit of a day ahead can be tested to the millisecond.
const std::int64_t kNow = 1'700'000'000'000;

class FakeStore final : public DisplayNameStore {
 public:
  std::map<std::string, Bytes> keys;
  std::set<std::pair<std::string, std::string>> posted;                                      // room, person
  std::map<std::pair<std::string, std::string>, std::pair<std::int64_t, std::string>> kept;  // at, name
  // When set, the key look-up returns it. The other two methods ignore it, which is enough because
  // accept_display_name_record asks for the key first.
  std::optional<RecordError> fail;

  expected<std::optional<Bytes>, RecordError> person_account_key(std::string_view person) const override {
    if (fail) return unexpected(*fail);
    auto it = keys.find(std::string(person));
    // A successful result holding nothing: no key is pinned, as opposed to a store that failed.
    if (it == keys.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  expected<bool, RecordError> person_posted_in_room(std::string_view room,
                                                    std::string_view person) const override {
    return posted.count({std::string(room), std::string(person)}) > 0;
  }
  expected<bool, RecordError> put_profile(std::string_view room, std::string_view person,
                                          std::string_view name, std::int64_t at, std::string_view,
                                          std::string_view) override {
    // Looking up a new pair creates a slot with an empty name, and that marks it as unused. This
    // works because the name rule lets no empty name get this far.
    auto& slot = kept[{std::string(room), std::string(person)}];
    // An equal time is not newer: with 10 kept, another 10 returns false and 11 replaces it.
    if (!slot.second.empty() && slot.first >= at) return false;
    slot = {at, std::string(name)};
    return true;
  }
};

struct Fixture {
  // Constant seeds give the same keys, and so the same signatures, on every run.
  crypto::Ed25519KeyPair alice_key = crypto::ed25519_from_seed(Bytes(32, 1));
  crypto::Ed25519KeyPair bob_key = crypto::ed25519_from_seed(Bytes(32, 2));
  FakeStore store;
  Fixture() {
    store.keys[kAlice] = alice_key.public_key;
    store.keys[kBob] = bob_key.public_key;
  }
  // The label is spelled out instead of taken from the header's constant, so changing the constant
  // makes these tests fail.
  RecordIn signed_text(std::string text) {
    std::string sig = hex_encode(
        crypto::ed25519_sign(alice_key.seed, concat(to_bytes("nolvane profile v1:"), to_bytes(text)))
            .value());
    return RecordIn{std::move(text), std::move(sig)};
  }
  // By default everyone is present and the store has no person of its own, so neither presence
  // rule gets in the way of the other checks.
  DisplayNameOutcome accept(const RecordIn& r, bool present = true,
                            std::optional<std::string> own = std::nullopt) {
    auto out =
        accept_display_name_record(store, "room-1", r, [&](std::string_view) { return present; }, own, kNow);
    EXPECT_TRUE(out.has_value());
    // A default outcome equals kStored, so on a store error it is the expectation above that marks
    // the test as failed.
    return out ? *out : DisplayNameOutcome{};
  }
};

DisplayNameOutcome refused(std::string reason) {
  return {DisplayNameOutcome::Kind::Refused, std::move(reason)};
}
const DisplayNameOutcome kStored{DisplayNameOutcome::Kind::Stored, ""};

TEST(DisplayNameRecord, EveryRuleInOrder) {
  Fixture f;
  // `at` is text so that rows can hold numbers no int64 can. The name is pasted in unescaped, so
  // "A\\tl" reaches the parser as a JSON escape and becomes a tab.
  auto rec = [&](std::string name, std::string at, std::string person = kAlice, std::string room = "room-1") {
    return f.signed_text(R"({"at":)" + at + R"(,"name":")" + name + R"(","person":")" + person +
                         R"(","room":")" + room + R"("})");
  };
  struct Row {
    const char* name;
    RecordIn record;
    DisplayNameOutcome outcome;
  };
  const std::string long_name(65, 'n');
  // The rows share one store, but only the last is kept, so no row depends on an earlier one. The
  // last two sit on either side of the time limit: 86'400'001 ms ahead is refused and 86'400'000
  // passes.
  const Row rows[] = {
      {"not JSON", f.signed_text("{"), refused("the display-name record is not JSON")},
      {"an array", f.signed_text("[1]"), refused("the display-name record has no person")},
      {"person of another type", f.signed_text(R"({"person":1,"room":"r","name":"n","at":1})"),
       refused("the display-name record has no person")},
      {"no room", f.signed_text(R"({"person":"p","name":"n","at":1})"),
       refused("the display-name record has no room")},
      {"no name", f.signed_text(R"({"person":"p","room":"r","at":1})"),
       refused("the display-name record has no name")},
      {"at with a fraction", rec("Al", "1.5"), refused("the display-name record has no time")},
      {"at of 2^63", rec("Al", "9223372036854775808"), refused("the display-name record has no time")},
      {"person not an id", rec("Al", "1", "A"),
       refused("the display-name record's person is not an account id")},
      {"room not an id", rec("Al", "1", kAlice, "a b"),
       refused("the display-name record's room is not an id")},
      {"another room", rec("Al", "1", kAlice, "room-2"),
       refused("the display-name record is for another room (room-2)")},
      {"blank name", rec("   ", "1"), refused("a display name must not be empty")},
      {"tab in the name", rec("A\\tl", "1"), refused("a display name must not hold control characters")},
      {"U+0085 in the name", rec("A\xc2\x85l", "1"),
       refused("a display name must not hold control characters")},
      {"65 characters", rec(long_name, "1"), refused("a display name must be at most 64 characters")},
      {"negative time after the other rules", rec("Al", "-5"),
       refused("the display-name record has a time before 1970")},
      {"one millisecond too far ahead", rec("Al", std::to_string(kNow + 86'400'001)),
       refused("the display-name record is dated more than a day ahead")},
      {"exactly a day ahead", rec("Al", std::to_string(kNow + 86'400'000)), kStored},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(f.accept(row.record), row.outcome);
  }
}

// The order of steps matters: the record of time 10 must be stored before the repeat can be not
// newer and time 11 can replace it.
TEST(DisplayNameRecord, KeysSignaturesPresenceAndAge) {
  Fixture f;
  RecordIn r = sign_display_name_record(f.alice_key, kAlice, "room-1", "  Alice  ", 10);
  // The signed text keeps the outer spaces; trimming shows only in the name that is stored.
  EXPECT_EQ(r.record, R"({"at":10,"name":"  Alice  ","person":")" + kAlice + R"(","room":"room-1"})");

  RecordIn odd = r;
  // Leaves 127 of the 128 hex digits of a 64-byte signature, and an odd count cannot be decoded.
  odd.sig.pop_back();
  EXPECT_EQ(f.accept(odd), refused("the display-name record's signature is not hex"));
  // Label and text are right and only the key is Bob's, so the refusal can come from nothing but
  // the key.
  RecordIn forged = r;
  const auto forged_sig =
      crypto::ed25519_sign(f.bob_key.seed, concat(to_bytes("nolvane profile v1:"), to_bytes(r.record)));
  ASSERT_TRUE(forged_sig);
  forged.sig = hex_encode(*forged_sig);
  EXPECT_EQ(f.accept(forged),
            refused("the display-name record's signature is not " + kAlice + "'s account key"));

  // Alice has no entry in `posted` yet, so absence alone refuses her; the next line passes because
  // she is the store's own person.
  EXPECT_EQ(f.accept(r, false), refused(kAlice + " was never in room room-1"));
  EXPECT_EQ(f.accept(r, false, kAlice), kStored);  // one's own name
  EXPECT_EQ(f.store.kept.at({"room-1", kAlice}).second, "Alice");

  // Upper-case hex verifies; the same time again is not newer; a later one is.
  RecordIn upper = r;
  std::transform(upper.sig.begin(), upper.sig.end(), upper.sig.begin(),
                 [](char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(f.accept(upper).kind, DisplayNameOutcome::Kind::NotNewer);
  // Having posted is enough for someone no longer present.
  f.store.posted.insert({"room-1", kAlice});
  EXPECT_EQ(f.accept(sign_display_name_record(f.alice_key, kAlice, "room-1", "Al", 11), false), kStored);

  // The record would also be too old by now, but the key look-up comes before the store compares
  // times.
  f.store.keys.erase(kAlice);
  EXPECT_EQ(f.accept(r), refused("no account key is pinned for " + kAlice));
  f.store.fail = RecordError::store("disk");
  // Called directly because the fixture's accept expects a value, and here an error is wanted.
  auto failed = accept_display_name_record(
      f.store, "room-1", r, [](std::string_view) { return true; }, std::nullopt, kNow);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), RecordError::store("disk"));
}

TEST(DisplayNameRecord, LastMemberCountsAndNamesAreTrimmed) {
  Fixture f;
  // The second "name" wins over "x" and is stored trimmed as "Al"; the unknown member "extra" does
  // no harm.
  auto r = f.signed_text(R"({"name":"x","at":1,"name":" Al ","person":")" + kAlice +
                         R"(","room":"room-1","extra":[]})");
  EXPECT_EQ(f.accept(r), kStored);
  EXPECT_EQ(f.store.kept.at({"room-1", kAlice}).second, "Al");
  // 66 characters as given but 64 once trimmed, which is just within the limit.
  EXPECT_EQ(display_name_rule(" " + std::string(64, 'x') + " ").value(), std::string(64, 'x'));
}

}  // namespace
}  // namespace nolvane::core::records
