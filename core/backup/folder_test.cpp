/*
 * Pins the backup folder's fixed forms: error sentences, piece and folder names, the settings
 * records and the sealed head. The plain tests call the naming and hex helpers with literal inputs
 * and compare whole results, so a changed format shows as a changed text. The BackupSettings
 * fixture adds a store, into which records are planted as raw JSON and read back through the typed
 * readers. The head test writes real files through a BackupDisk and then swaps in one whose rename
 * fails. A folder written earlier must stay readable, so an expected value here changes only
 * together with the format.
 */
#include "core/backup/folder.h"

#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "crypto/aead.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;

// The head's and the state's keys live in storage that wipes itself.
static_assert(std::is_same_v<decltype(FolderHead::account_key), crypto::SecretBytes>);
static_assert(std::is_same_v<decltype(FolderHead::content_key), crypto::SecretBytes>);
static_assert(std::is_same_v<decltype(BackupState::content_key), crypto::SecretBytes>);
static_assert(std::is_same_v<decltype(BackupState::head_key), crypto::SecretBytes>);
static_assert(std::is_same_v<decltype(RecoveryKey::bytes), crypto::SecretBytes>);

// write_backup records to_string() as the reason of the last error, so these sentences end up in
// the store as well as on a screen. A store error gets the prefix "store: ", while a file error
// keeps its own text unchanged.
TEST(BackupErrorTexts, EachKindReadsAsItsSentence) {
  const std::pair<BackupError, std::string> rows[] = {
      {BackupError::off(), "the folder backup is off"},
      {BackupError::no_identity(), "this device has no identity yet; there is nothing to back up"},
      {BackupError::no_account_key(), "this device has no account key; nothing can be backed up"},
      {BackupError::wrong_recovery_key(), "this recovery key does not open this backup"},
      {BackupError::head_damaged("x"), "the backup head is damaged: x"},
      {BackupError::write("x"), "the backup folder could not be written: x"},
      {BackupError::read("x"), "the backup folder could not be read: x"},
      {BackupError::dropbox("x"), "the Dropbox folder could not be read: x"},
      {BackupError::store(store::StoreError::invalid("x")), "store: x"},
      {BackupError::file(files::FileError::hash_mismatch()), files::FileError::hash_mismatch().to_string()},
  };
  for (const auto& [error, text] : rows) EXPECT_EQ(error.to_string(), text);
}

TEST(BackupFolderNames, PiecesSlugsPathsAndKeys) {
  EXPECT_EQ(piece_name(7), "00000007");
  // Eight digits are the least width, not the greatest: 7 is padded to 00000007, and a nine-digit
  // number keeps all its digits.
  EXPECT_EQ(piece_name(123'456'789), "123456789");
  EXPECT_EQ(piece_path("/b", 1), fs::path("/b/pieces/00000001"));
  // Characters outside the slug's set are dropped, not replaced, so the ü, the space and the #
  // simply vanish.
  EXPECT_EQ(folder_name_slug("Büro PC#2"), "BroPC2");
  // With nothing left the slug falls back to a fixed word, since enable_folder_backup puts it
  // before "-" and the suffix.
  EXPECT_EQ(folder_name_slug("#!?."), "device");
  EXPECT_EQ(folder_name_slug("my_pc-1"), "my_pc-1");
  EXPECT_EQ(device_part_of_identity("p/desk/x").value(), "desk/x");
  EXPECT_EQ(device_part_of_identity("p").error(), BackupError::no_identity());
  const std::string suffix = new_folder_suffix().value();
  EXPECT_EQ(suffix.size(), 12u);
  EXPECT_TRUE(is_lower_hex(suffix));
  EXPECT_EQ(path_text("/x/backups"), "backups");
  // A trailing slash leaves an empty last component, which must not become the shown name. A path
  // with no usable last name, such as "/" or one ending in "..", reads as "folder".
  EXPECT_EQ(path_text("/x/backups/"), "backups");
  EXPECT_EQ(path_text("/"), "folder");
  EXPECT_EQ(path_text("/x/.."), "folder");

  struct Row {
    const char* name;
    std::string number;
    std::optional<std::uint64_t> n;
  };
  // remove_pieces_below deletes by this number, so what parses matters. An unfinished
  // "00000003.tmp" must not count as piece 3, and 2^64 must give none: wrapped round to 0 it would
  // lie below every limit except 0.
  const Row numbers[] = {{"digits", "00000003", 3},
                         {"a plus", "+12", 12},
                         {"a lone plus", "+", std::nullopt},
                         {"a minus", "-1", std::nullopt},
                         {"empty", "", std::nullopt},
                         {"a .tmp", "00000003.tmp", std::nullopt},
                         {"the largest", "18446744073709551615", ~0ull},
                         {"too large", "18446744073709551616", std::nullopt}};
  for (const Row& row : numbers) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(piece_number(row.number), row.n);
  }

  EXPECT_EQ(hex_key_32(std::string(62, 'a'), "content key").error().to_string(),
            "the backup head is damaged: the content key is 31 bytes, not 32");
  // This text is both too short and not hex; the hex fault is the one reported. The second
  // argument only names the value in the message.
  EXPECT_EQ(hex_key_32("0g", "content key").error().to_string(),
            "the backup head is damaged: the content key is not hex");
  EXPECT_EQ(hex_key_32(std::string(64, 'A'), "x").value().reveal(), Bytes(32, 0xAA));
}

TEST(BackupFolderNames, FolderBytesCountsFilesNotLinks) {
  TempDir dir;
  EXPECT_EQ(folder_bytes(dir.path() / "missing"), 0u);
  write_file(dir.path() / "ten", Bytes(10));
  write_file(dir.path() / "sub" / "five", Bytes(5));
  fs::create_symlink(dir.path() / "sub", dir.path() / "link");
  // A link counts as the length of its target's text. Followed instead, it would add the five
  // bytes of "sub" a second time.
  const std::uint64_t link_size = fs::read_symlink(dir.path() / "link").native().size();
  EXPECT_EQ(folder_bytes(dir.path()), 15u + link_size);
}

class BackupSettings : public BackupTest {
 protected:
  // Writes the raw record without store_backup_state, so that damaged ones can be planted. A
  // failed ASSERT here leaves only this helper; the calling test runs on.
  void put(std::string_view name, std::string_view json) {
    // The parameter does not hide the namespace of the same name, because a name before "::" is
    // looked up among namespaces and types only.
    ASSERT_TRUE(store::put_local_setting(a_, name, json::parse(json).value()));
  }
};

TEST_F(BackupSettings, StateAndLastErrorReadAsTheirRecords) {
  EXPECT_FALSE(read_backup_state(a_).value());
  // Unknown fields are ignored and absent ones take their defaults. A full_piece of 0 is what
  // makes full_is_due ask for a full piece.
  put(kStateSetting, R"({"other":[1],"last_piece":4})");
  const BackupState s = state();
  EXPECT_EQ(s.last_piece, 4u);
  EXPECT_EQ(s.full_piece, 0u);
  EXPECT_TRUE(s.content_key.empty());
  EXPECT_EQ(s.since, snapshot::SnapshotSince{});
  put(kStateSetting, R"({"last_piece":"4"})");
  EXPECT_EQ(
      read_backup_state(a_).error().to_string(),
      "the backup head is damaged: the backup state is damaged: invalid type: string \"4\", expected u64");

  struct Row {
    const char* name;
    const char* json;
    std::string error;  // empty: reads
  };
  // The reason is looked for before the time, so a bare 5, which has neither, is reported as
  // lacking its reason.
  const Row errors[] = {
      {"reason and a negative time", R"({"reason":"r","at":-5})", ""},
      {"no time", R"({"reason":"r"})", "the backup head is damaged: the recorded backup error has no time"},
      {"no reason", R"({"at":5})", "the backup head is damaged: the recorded backup error has no reason"},
      {"not an object", R"(5)", "the backup head is damaged: the recorded backup error has no reason"},
  };
  for (const Row& row : errors) {
    SCOPED_TRACE(row.name);
    put(kLastErrorSetting, row.json);
    auto read = last_backup_error(a_);
    if (row.error.empty()) {
      EXPECT_EQ(read.value(), (LastBackupError{"r", -5}));
    } else {
      EXPECT_EQ(read.error().to_string(), row.error);
    }
  }

  put(kFolderSetting, R"("/p")");
  // A place needs both settings; the folder without a name reads as none, not as an error.
  EXPECT_FALSE(backup_place(a_).value());
  put(kFolderNameSetting, R"("d-1")");
  EXPECT_EQ(backup_place(a_).value(), fs::path("/p/nolvane-backup/d-1"));
  put(kFolderSetting, "5");
  EXPECT_EQ(backup_place(a_).error().to_string(),
            "the backup folder could not be written: the backup.folder setting is not text");
}

TEST_F(BackupSettings, TheStateKeepsItsKeyTextsByteForByte) {
  const std::string since = json::write(snapshot::snapshot_since_to_value({}), json::KeyOrder::sorted);
  // Sixty letters and four more characters make the 64 of a 32-byte key. The mixed case would
  // expose a reader that decodes the text and encodes it anew.
  const std::string content_key = std::string(60, 'c') + "0A9f";
  for (const std::string& head_key : {std::string(64, 'e'), std::string("not hex at all"), std::string()}) {
    SCOPED_TRACE(head_key);
    // The keys stand in alphabetical order because the stored record is written back with sorted
    // keys for the comparison. rows_moved is absent, so it must also stay absent after the round
    // trip.
    const std::string text = R"({"content_key":")" + content_key + R"(","folder":"/p","full_at":5,)" +
                             R"("full_bytes":6,"full_piece":2,"head_key":")" + head_key +
                             R"(","last_piece":3,"since":)" + since + "}";
    put(kStateSetting, text);
    const BackupState read = state();
    EXPECT_EQ(secret_text(read.head_key), head_key);
    ASSERT_TRUE(store_backup_state(a_, read));
    EXPECT_EQ(json::write(store::local_setting(a_, kStateSetting).value().value(), json::KeyOrder::sorted),
              text);
  }
}

// Only the rename is replaced; the other disk steps are inherited, so write_head gets as far as
// putting its file into place.
class FailingRename final : public BackupDisk {
 public:
  expected<void, std::string> rename(const fs::path&, const fs::path&) override {
    return unexpected(std::string("no room"));
  }
};

TEST_F(BackupSettings, AHeadIsItsJsonAndTwentyEightBytesNewEachTime) {
  const Bytes key(32, 3);
  FolderHead head;
  head.account_key = hex_secret(Bytes{1, 2});
  // The quote in the name shows that the text is escaped, as it would otherwise end the JSON
  // string early.
  head.device_name = "d\"q";
  head.content_key = hex_secret(Bytes(32, 4));
  head.last_piece = 2;
  head.full_piece = 1;
  head.at = 9;
  const crypto::SecretBytes plain = write_folder_head(head);
  std::string fours;
  for (int i = 0; i < 32; ++i) fours += "04";
  EXPECT_EQ(std::string(secret_text(plain)), R"({"account_key":"0102","device_name":"d\"q","content_key":")" +
                                                 fours + R"(","last_piece":2,"full_piece":1,"at":9})");

  ASSERT_TRUE(write_head(system_disk(), place_, key, head));
  const Bytes first = read_file(place_ / "head");
  EXPECT_EQ(first.size(), plain.size() + kHeadOverhead);
  const BytesView view(first);
  // The file is a 12-byte nonce, then the ciphertext with its 16-byte tag: 12 + 16 = 28 bytes more
  // than the JSON. No associated data is bound in.
  EXPECT_EQ(crypto::aes_gcm_open(key, view.first(12), {}, view.subspan(12)).value(), plain.reveal());
  ASSERT_TRUE(write_head(system_disk(), place_, key, head));
  // The same head under the same key must give other bytes, since AES-GCM must not use a nonce
  // twice with one key.
  EXPECT_NE(read_file(place_ / "head"), first);

  // Cut before the rename: the old head stays in force.
  const Bytes second = read_file(place_ / "head");
  FailingRename failing;
  head.last_piece = 3;
  EXPECT_EQ(write_head(failing, place_, key, head).error(), BackupError::write("no room"));
  EXPECT_EQ(read_file(place_ / "head"), second);
}

}  // namespace
}  // namespace nolvane::core::backup
