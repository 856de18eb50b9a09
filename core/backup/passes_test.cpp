#include "core/backup/passes.h"

#include <gtest/gtest.h>

#include "core/backup/piece.h"
#include "core/backup/restore.h"
#include "core/backup/test_backup.h"
#include "crypto/aead.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::count;

class BackupPasses : public BackupTest {};

TEST_F(BackupPasses, FullThenIncrementalThenFullADayLater) {
  turn_on(kDay);
  EXPECT_EQ(folder_name_.substr(0, 7), "BroPC2-");
  EXPECT_EQ(recovery_text_.size(), 39u);
  EXPECT_EQ(names_in(backup_folder()), (std::vector<std::string>{"files", "head", "pieces"}));

  const BackupPassReport first = pass(kDay + 1);
  EXPECT_EQ(first, (BackupPassReport{1, first.records, 0, true}));
  EXPECT_GT(first.records, 3u);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), std::vector<std::string>{"00000001"});
  BackupState s = state();
  EXPECT_EQ(s.last_piece, 1u);
  EXPECT_EQ(s.full_piece, 1u);
  EXPECT_EQ(s.full_at, kDay + 1);
  // The whole file: its salt and the sealed snapshot.
  EXPECT_EQ(s.full_bytes, fs::file_size(piece_path(backup_folder(), 1)));

  add_messages(3);
  const BackupPassReport second = pass(kDay + 3'600'000);
  EXPECT_EQ(second, (BackupPassReport{2, second.records, 0, false}));
  EXPECT_EQ(state().full_at, kDay + 1);
  EXPECT_EQ(state().full_piece, 1u);

  // Nothing new: no report, nothing stored, no ".tmp" left.
  auto idle = write_backup(a_, kDay + 3'600'001, disk_);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), (std::vector<std::string>{"00000001", "00000002"}));

  write_file(pieces_folder(backup_folder()) / "00000009.tmp", to_bytes("left over"));
  write_file(pieces_folder(backup_folder()) / "notes", to_bytes("mine"));
  const BackupPassReport third = pass(2 * kDay + 1);
  EXPECT_EQ(third.piece, 3u);
  EXPECT_TRUE(third.full);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())),
            (std::vector<std::string>{"00000003", "00000009.tmp", "notes"}));

  auto restored = later_computer("sc");
  auto report = restore_backup_folder(restored, backup_folder(), recovery());
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->pieces_read, 1u);
  EXPECT_EQ(report->messages_added, 6u);
  EXPECT_EQ(report->from_device, "Büro PC#2");
}

TEST_F(BackupPasses, TheFullRulesAtTheirEdges) {
  turn_on();
  pass(kDay);
  const std::uint64_t full_bytes = state().full_bytes;
  // Increments of exactly twice the full piece stay incremental.
  write_file(piece_path(backup_folder(), 2), Bytes(full_bytes * 2));
  BackupState s = state();
  s.last_piece = 2;
  ASSERT_TRUE(store_backup_state(a_, s));
  add_messages(1);
  EXPECT_FALSE(pass(kDay + 1).full);
  // One byte more makes the next one full.
  write_file(piece_path(backup_folder(), 3), Bytes(1));
  add_messages(1);
  EXPECT_TRUE(pass(kDay + 2).full);

  // A full piece dated in the future (the clock set back) forces nothing.
  s = state();
  s.full_at = 100 * kDay;
  ASSERT_TRUE(store_backup_state(a_, s));
  add_messages(1);
  EXPECT_FALSE(pass(kDay + 3).full);
}

TEST_F(BackupPasses, ANewBackupKeyRewritesTheHeadWithNoPiece) {
  turn_on();
  pass(kDay);
  const Bytes head = read_file(backup_folder() / "head");
  auto made = make_recovery_key(a_);
  ASSERT_TRUE(made);
  const BackupPassReport report = pass(kDay + 1);
  EXPECT_EQ(report, (BackupPassReport{std::nullopt, 0, 0, false}));
  EXPECT_NE(read_file(backup_folder() / "head"), head);
  auto key = parse_recovery_key(made->text);
  ASSERT_TRUE(key);
  auto restored = later_computer("sc");
  auto read = restore_backup_folder(restored, backup_folder(), *key);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->pieces_read, 1u);
}

TEST_F(BackupPasses, FailuresAreRecordedUntilTheNextSuccessButOffIsNot) {
  // Off: not recorded, whatever was recorded before stays.
  ASSERT_TRUE(
      store::put_local_setting(a_, kLastErrorSetting, json::parse(R"({"at":1,"reason":"old"})").value()));
  auto off = write_backup(a_, 5, disk_);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), BackupError::off());
  EXPECT_EQ(last_backup_error(a_).value(), (LastBackupError{"old", 1}));

  turn_on();
  EXPECT_FALSE(last_backup_error(a_).value());
  pass(kDay);
  const std::string stored_state = json::write(backup_state_to_value(state()));
  fs::remove_all(backup_folder());
  auto gone = write_backup(a_, kDay + 7, disk_);
  ASSERT_FALSE(gone);
  const std::string text =
      "the backup folder could not be written: the backup folder " + folder_name_ + " is gone";
  EXPECT_EQ(gone.error().to_string(), text);
  EXPECT_EQ(last_backup_error(a_).value(), (LastBackupError{text, kDay + 7}));
  EXPECT_EQ(json::write(backup_state_to_value(state())), stored_state);

  fs::create_directories(pieces_folder(backup_folder()));
  pass(kDay + 8);
  EXPECT_FALSE(last_backup_error(a_).value());
}

TEST_F(BackupPasses, OffAndOnForOnePlaceContinuesAnotherPlaceStartsAfresh) {
  turn_on();
  pass(kDay);
  const std::string key = std::string(secret_text(state().content_key));
  ASSERT_TRUE(disable_folder_backup(a_));
  EXPECT_FALSE(backup_place(a_).value());
  EXPECT_EQ(write_backup(a_, kDay + 1, disk_).error(), BackupError::off());

  const std::string name = folder_name_;
  auto again = enable_folder_backup(a_, place_, kDay + 2, disk_);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->folder_name, name);
  EXPECT_FALSE(again->recovery_key);
  EXPECT_FALSE(again->key_setting);
  EXPECT_EQ(secret_text(state().content_key), key);
  add_messages(1);
  EXPECT_EQ(pass(kDay + 3).piece, 2u);

  place_ = dir_.path() / "elsewhere";
  fs::create_directories(place_);
  auto other = enable_folder_backup(a_, place_, kDay + 4, disk_);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->recovery_key);  // the account's key is reused
  EXPECT_NE(other->folder_name, name);
  folder_name_ = other->folder_name;
  EXPECT_NE(secret_text(state().content_key), key);
  const BackupPassReport fresh = pass(kDay + 5);
  EXPECT_EQ(fresh.piece, 1u);
  EXPECT_TRUE(fresh.full);
}

// A disk whose new files take 100 bytes and then refuse.
class FullDisk final : public BackupDisk {
 public:
  expected<std::unique_ptr<files::ByteSink>, std::string> create(const fs::path& path) override {
    class Sink final : public files::ByteSink {
     public:
      explicit Sink(std::unique_ptr<files::ByteSink> inner) : inner_(std::move(inner)) {}
      expected<void, std::string> write(BytesView bytes) override {
        written_ += bytes.size();
        if (written_ > 100) return unexpected(std::string("No space left on device"));
        return inner_->write(bytes);
      }
      expected<void, std::string> close() override { return inner_->close(); }

     private:
      std::unique_ptr<files::ByteSink> inner_;
      std::size_t written_ = 0;
    };
    NV_TRY(auto inner, BackupDisk::create(path));
    return std::unique_ptr<files::ByteSink>(std::make_unique<Sink>(std::move(inner)));
  }
};

TEST_F(BackupPasses, ASnapshotThatCannotBeWrittenLeavesItsTmpAndTheState) {
  turn_on();
  pass(kDay);
  // More than one sealed piece, so the refusal meets the snapshot writer.
  add_messages(1000);
  const std::string before = json::write(backup_state_to_value(state()));
  FullDisk full;
  auto failed = write_backup(a_, kDay + 1, full);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), BackupError::Kind::Store);
  EXPECT_TRUE(is_file(pieces_folder(backup_folder()) / "00000002.tmp"));
  EXPECT_FALSE(is_file(piece_path(backup_folder(), 2)));
  EXPECT_EQ(json::write(backup_state_to_value(state())), before);
  EXPECT_EQ(last_backup_error(a_).value()->reason, failed.error().to_string());
  // The next pass truncates and rewrites the same name.
  EXPECT_EQ(pass(kDay + 2).piece, 2u);
  EXPECT_EQ(names_in(pieces_folder(backup_folder())), (std::vector<std::string>{"00000001", "00000002"}));
}

}  // namespace
}  // namespace nolvane::core::backup
