// The display-name records' edge cases, run against the rule, the record
// writer and the appliers of profile messages and snapshot lines.
#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/records/profile.h"
#include "core/records/settings.h"
#include "core/snapshot/apply.h"
#include "core/store/display_names.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "crypto/ed25519.h"
#include "proto/identity.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::exec;

TEST(DisplayNameRecords, TheRuleAndTheRecordText) {
  struct Row {
    const char* name;
    std::string typed;
    std::string checked;  // empty: refused with `error`
    std::string error;
  };
  std::string multi64, multi65;
  // The limit counts characters, not bytes: multi64 is 64 two-byte letters, 128 bytes, and passes,
  // while the three-byte euro sign makes 65 characters and is refused.
  for (int i = 0; i < 64; ++i) multi64 += "ä";
  multi65 = multi64 + "€";
  // Blanks at the ends are cut, the wide blank U+3000 among them, but a tab or line feed there is
  // refused rather than cut. U+0085 takes two bytes in UTF-8, so finding it needs a look at
  // characters, not at single bytes.
  const Row rows[] = {
      {"blanks around", "  Ann \u3000", "Ann", ""},
      {"a tab is a control character", "Ann\t", "", "a display name must not hold control characters"},
      {"a line feed at the end", "Ann\n", "", "a display name must not hold control characters"},
      {"a C1 control", "A\u0085nn", "", "a display name must not hold control characters"},
      {"only blanks", "   ", "", "a display name must not be empty"},
      {"64 two-byte characters", multi64, multi64, ""},
      {"65 characters", multi65, "", "a display name must be at most 64 characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto checked = records::display_name_rule(row.typed);
    // An empty `checked` can stand for a refusal because the rule accepts no empty name.
    if (row.checked.empty()) {
      ASSERT_FALSE(checked) << *checked;
      EXPECT_EQ(checked.error(), row.error);
    } else {
      ASSERT_TRUE(checked) << checked.error();
      EXPECT_EQ(*checked, row.checked);
    }
  }
  // The signature is made over this exact text, so member order and the missing spaces are part of
  // the format.
  EXPECT_EQ(records::display_name_record_text("P", "R", "N", 1000),
            R"({"at":1000,"name":"N","person":"P","room":"R"})");
  const auto key = crypto::ed25519_from_seed(Bytes(32, 5));
  const records::RecordIn record = records::sign_display_name_record(key, "P", "R", "N", 1000);
  // The signed bytes are the prefix followed by the record text. A change to either side alone
  // makes records already signed fail to verify.
  EXPECT_TRUE(crypto::ed25519_verify(key.public_key, to_bytes("nolvane profile v1:" + record.record),
                                     hex_decode(record.sig).value()));

  // Either letter case is read. An odd number of digits or a non-hex letter gives none, while
  // empty text is valid and gives zero bytes.
  const std::pair<std::string, std::optional<Bytes>> hex[] = {
      {"0A0b", Bytes{0x0A, 0x0B}}, {"0A0", std::nullopt}, {"zz", std::nullopt}, {"", Bytes{}}};
  for (const auto& [text, bytes] : hex) EXPECT_EQ(records::settings_hex_decode(text), bytes) << text;
  EXPECT_EQ(proto::person_of("pp/desk"), "pp");
  EXPECT_EQ(proto::person_of("pp"), "pp");
}

// Gives the store one known person, kYou, whose account key is that of your_key_. Records signed
// with it verify; those signed with other_key_ in the same name do not.
class DisplayNameApply : public BackupTest {
 protected:
  DisplayNameApply() {
    exec(a_, "INSERT INTO person_keys (person, account_key, first_seen) VALUES (?1, ?2, 0)",
         {kYou, your_key_.public_key});
  }
  records::RecordIn yours(const char* name, std::int64_t at) {
    return records::sign_display_name_record(your_key_, kYou, "r1", name, at);
  }
  std::vector<store::ProfileNote> notes() { return store::profile_notes(a_, "r1").value(); }

  static constexpr const char* kYou = "fedcba9876543210fedcba9876543210";
  static constexpr std::int64_t kNow = 1'000'000;
  // Fixed seeds make the keys the same on each run, and different seeds make the two keys differ.
  crypto::Ed25519KeyPair your_key_ = crypto::ed25519_from_seed(Bytes(32, 7));
  crypto::Ed25519KeyPair other_key_ = crypto::ed25519_from_seed(Bytes(32, 9));
};

TEST_F(DisplayNameApply, RecordsAreStoredOrNotedNeverErrors) {
  auto bad_room = store::make_profile_record(a_, "r.1", "Ann");
  ASSERT_FALSE(bad_room);
  EXPECT_EQ(bad_room.error().kind(), store::StoreError::Kind::Refused);
  EXPECT_EQ(bad_room.error().detail(), "room: may only hold letters, digits, '-' and '_'");

  // Accepts everyone, so membership is not what decides any result below.
  const auto member = [](std::string_view) { return true; };
  // Stored first, so that 200 and 100 in the next call fall on either side of its time, 150.
  ASSERT_TRUE(store::apply_display_name_record(a_, "r1", {yours("Mid", 150)}, member, kNow));
  // Newer, older and badly signed: one stored, one noted under its person.
  auto counts =
      store::apply_display_name_record(a_, "r1",
                                       {yours("New", 200), yours("Old", 100),
                                        records::sign_display_name_record(other_key_, kYou, "r1", "X", 300)},
                                       member, kNow);
  ASSERT_TRUE(counts);
  // The counts are stored, then noted. "New" at 200 is stored over 150, "Old" at 100 is dropped
  // without a note, and the badly signed record is noted, so three records give 1 and 1.
  EXPECT_EQ(*counts, (store::DisplayNameCounts{1, 1}));
  EXPECT_EQ(notes(),
            (std::vector<store::ProfileNote>{
                {kYou, std::string("the display-name record's signature is not ") + kYou + "'s account key",
                 kNow}}));
  // "X" carries the latest time, 300, yet does not win, because a bad signature keeps it out
  // whatever its time.
  EXPECT_EQ(store::profile_name_in_room(a_, "r1", kYou).value(), "New");

  // Cleared so that the next comparison sees just the notes of the call under test.
  exec(a_, "DELETE FROM profile_notes");
  // No person can be read from text that is not JSON, so the note goes under "unknown".
  ASSERT_EQ(store::apply_display_name_record(a_, "r1", {{"{", "00"}}, member, kNow).value(),
            (store::DisplayNameCounts{0, 1}));
  EXPECT_EQ(notes(),
            (std::vector<store::ProfileNote>{{"unknown", "the display-name record is not JSON", kNow}}));

  // A snapshot line for one person whose record names another is noted under the line's person.
  exec(a_, "DELETE FROM profile_notes");
  // Validly signed and newer than the stored 200, so only the person named by the line can decide
  // the next result.
  const records::RecordIn q = yours("Q", 400);
  EXPECT_EQ(snapshot::apply_snapshot_display_name(a_, "r1", kPerson, q.record, q.sig, kNow).value(),
            (std::pair{0, 1}));
  EXPECT_EQ(
      notes(),
      (std::vector<store::ProfileNote>{
          {kPerson, "the display-name line names " + kPerson + ", but its record names " + kYou, kNow}}));
  // The same record under its own person is stored, which shows that the mismatch alone kept it
  // out before.
  EXPECT_EQ(snapshot::apply_snapshot_display_name(a_, "r1", kYou, q.record, q.sig, kNow).value(),
            (std::pair{1, 0}));
  // Applied again, its time of 400 is no longer newer than the stored one. It is neither stored
  // nor noted, so a snapshot can be applied twice.
  EXPECT_EQ(snapshot::apply_snapshot_display_name(a_, "r1", kYou, q.record, q.sig, kNow).value(),
            (std::pair{0, 0}));
}

}  // namespace
}  // namespace nolvane::core::backup
