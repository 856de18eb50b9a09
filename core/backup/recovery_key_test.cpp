/*
 * Checks the recovery key's text form, the derivation of the backup key, and the setting that
 * holds it. The text tests need no store and build keys from fixed bytes, while the setting tests
 * work on the store a_ of the shared fixture. Both tables run row by row under a trace with the
 * row's name, and an empty error text means the row must succeed.
 */
#include "core/backup/recovery_key.h"

#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/store/settings.h"
#include "crypto/hash.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;

RecoveryKey key_of(const Bytes& bytes) { return RecoveryKey{crypto::SecretBytes(bytes)}; }

TEST(RecoveryKeyText, FormatsAndReadsBackAsTyped) {
  Bytes bytes(20);
  // The cast wraps at 256, so the bytes run 11, 48, 85 and so on, with 270 becoming 14 at index 7.
  // The first 20 bits are 00001 01100 11000 00101, so the text starts 1CR5.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  const std::string text = format_recovery_key(key_of(bytes));
  ASSERT_EQ(text.size(), 39u);
  // Hyphens stand at 4, 9 and so on up to 34, seven in all.
  for (std::size_t i = 4; i < 39; i += 5) EXPECT_EQ(text[i], '-');
  std::string bare;
  for (char c : text) {
    if (c != '-') bare.push_back(c);
  }
  std::string lower = bare;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string spaced = text;
  std::replace(spaced.begin(), spaced.end(), '-', ' ');
  std::string hyphen_after_each;
  for (char c : bare) hyphen_after_each += std::string(1, c) + "-";
  // The digits 0 and 1 typed as letters.
  std::string letters = bare;
  // The fixed bytes give a text with both digits in it, so both replacements are exercised. The
  // small o also needs upper-casing to happen before O is read as 0.
  for (char& c : letters) c = c == '0' ? 'o' : c == '1' ? 'L' : c;

  struct Row {
    const char* name;
    std::string typed;
    std::string error;  // empty: reads as `bytes`
  };
  // The last row has both faults: "abu" stops at the u after two good symbols, so the character
  // error wins over the count.
  const Row rows[] = {
      {"as shown", text, ""},
      {"lower case without hyphens", lower, ""},
      {"spaces for hyphens", spaced, ""},
      {"a hyphen after every symbol", hyphen_after_each, ""},
      {"O, I and L for 0 and 1", letters, ""},
      {"a tab between groups", bare.substr(0, 4) + "\t" + bare.substr(4),
       "\t is not a recovery key character"},
      {"a line break", bare.substr(0, 4) + "\n" + bare.substr(4), "\n is not a recovery key character"},
      {"31 symbols", bare.substr(1), "a recovery key is 32 characters, but this one has 31"},
      {"33 symbols", bare + "0", "a recovery key is 32 characters, but this one has 33"},
      {"empty", "", "a recovery key is 32 characters, but this one has 0"},
      {"a small u", bare.substr(0, 31) + "u", "U is not a recovery key character"},
      {"an accented letter", bare.substr(0, 31) + "é", "é is not a recovery key character"},
      {"a bad character and a wrong count", "abu", "U is not a recovery key character"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_recovery_key(row.typed);
    if (row.error.empty()) {
      ASSERT_TRUE(parsed) << parsed.error();
      EXPECT_EQ(parsed->bytes.reveal(), bytes);
    } else {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.error(), row.error);
    }
  }
  EXPECT_EQ(format_recovery_key(key_of(Bytes(20, 0))), "0000-0000-0000-0000-0000-0000-0000-0000");
  // 160 one bits fill 32 symbols of value 31, which is Z. A last symbol padded with zero bits
  // would come out lower.
  EXPECT_EQ(format_recovery_key(key_of(Bytes(20, 0xFF))), "ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ-ZZZZ");
}

TEST(RecoveryKeyText, TheBackupKeyIsHkdfWithTheLabel) {
  const RecoveryKey key = key_of(Bytes(20, 7));
  // HKDF treats an absent salt as a hash length of zero bytes, so the 32 zeros written out here
  // must give the same key.
  EXPECT_EQ(backup_key_from_recovery(key).reveal(),
            crypto::hkdf_sha256(Bytes(32, 0), Bytes(20, 7), to_bytes("nolvane backup v1"), 32).reveal());
  // Two draws in a row must differ.
  EXPECT_NE(new_recovery_key_bytes().bytes.reveal(), new_recovery_key_bytes().bytes.reveal());
}

class BackupKeySetting : public BackupTest {};

TEST_F(BackupKeySetting, ReadsAsHexOfThirtyTwoBytes) {
  // value() first requires that the read succeeded; the expectation is then about the empty
  // optional inside.
  EXPECT_FALSE(read_backup_key(a_).value());
  struct Row {
    const char* name;
    json::Value value;
    std::string error;  // empty: reads as 32 bytes of 0xAB
  };
  // The rows share one store, each put replacing the value before it. 62 hex digits make 31 bytes,
  // and the error text counts bytes.
  const Row rows[] = {
      {"upper case", json::Value(std::string(64, 'A').replace(1, 1, "B")), ""},
      {"a number", json::Value(5), "the backup head is damaged: the backup.key setting is not text"},
      {"62 characters", json::Value(std::string(62, 'a')),
       "the backup head is damaged: the backup.key setting is 31 bytes, not 32"},
      {"not hex", json::Value(std::string(64, 'x')),
       "the backup head is damaged: the backup.key setting is not hex"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(store::put_setting(a_, kBackupKeySetting, row.value));
    auto key = read_backup_key(a_);
    if (row.error.empty()) {
      ASSERT_TRUE(key && *key);
      EXPECT_EQ((*key)->reveal().size(), 32u);
    } else {
      EXPECT_EQ(key.error().to_string(), row.error);
    }
  }
}

TEST_F(BackupKeySetting, ANewRecoveryKeyReplacesTheBackupKey) {
  auto first = make_recovery_key(a_);
  ASSERT_TRUE(first);
  auto second = make_recovery_key(a_);
  ASSERT_TRUE(second);
  EXPECT_NE(first->text, second->text);
  // Goes the whole way round: the text shown to the person, parsed and derived again, must give
  // the key in the store, and it must be the second one.
  EXPECT_EQ(read_backup_key(a_).value()->reveal(),
            backup_key_from_recovery(parse_recovery_key(second->text).value()).reveal());

  auto keyless = later_computer("sc");
  EXPECT_EQ(make_recovery_key(keyless).error(), BackupError::no_account_key());
  // The refusal has to come before the write, so no setting may be left behind.
  EXPECT_FALSE(store::setting(keyless, kBackupKeySetting).value());
}

}  // namespace
}  // namespace nolvane::core::backup
