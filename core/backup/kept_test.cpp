/*
 * Runs the kept-file functions against a real store and real folders, with damage done by hand
 * between the calls. The fixture turns the backup on and creates kept files; the tests then cut,
 * alter or delete copies and change rows by SQL. Results are checked in three places: the returned
 * counts or problems, the bytes on disk and the kept_at column. Sizes and hashes are tested apart,
 * because the code checks the size first and hashes only when it fits.
 */
#include "core/backup/kept.h"

#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/store/settings.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;
using snapshot::testing::count;

class KeptInBackup : public BackupTest {
 protected:
  // Builds the path with the same helper as the code under test, so a test can damage exactly the
  // copy that will be looked at.
  fs::path copy_of(std::string_view room, std::string_view ref) {
    return files::kept_file_path_in(files_folder(backup_folder()), room, ref).value();
  }
};

TEST_F(KeptInBackup, CopiesOnceAndRepairsACutCopy) {
  turn_on();
  const fs::path kept = keep_file("r1", "f1", "ref1", 70'000);
  keep_file("r2", "f2", "ref2", 10);
  // Neither a deleted message's file nor one not kept goes in.
  keep_file("r2", "f3", "ref3", 10);
  ASSERT_TRUE(store::delete_message_content(a_, "f3"));
  // The file itself stays on disk; clearing kept_at alone must be enough to keep it out of the
  // backup.
  snapshot::testing::exec(a_, "UPDATE message_files SET kept_at = NULL WHERE file_ref = 'ref2'");

  EXPECT_EQ(copy_kept_files_into_backup(a_, backup_folder()).value(), 1u);
  EXPECT_EQ(read_file(copy_of("r1", "ref1")), read_file(kept));
  // Room r2 has no folder at all, since the parent is created only for a file that is about to be
  // copied.
  EXPECT_EQ(names_in(files_folder(backup_folder())), std::vector<std::string>{"r1"});
  EXPECT_EQ(copy_kept_files_into_backup(a_, backup_folder()).value(), 0u);

  // A copy cut short by a crash is replaced by the next pass.
  const Bytes whole = read_file(copy_of("r1", "ref1"));
  // A hundred bytes cannot be the sealed length of 70'000 plain ones, so the size alone gives the
  // cut copy away.
  write_file(copy_of("r1", "ref1"), Bytes(whole.begin(), whole.begin() + 100));
  EXPECT_EQ(pass(kDay).files, 1u);
  EXPECT_EQ(read_file(copy_of("r1", "ref1")), whole);
  EXPECT_EQ(names_in(copy_of("r1", "ref1").parent_path()).size(), 1u);  // no ".tmp" left
}

TEST_F(KeptInBackup, BringsBackWhatMatchesAndReportsTheRest) {
  turn_on();
  const fs::path a = keep_file("r1", "f1", "ref1", 70'000);
  const fs::path b = keep_file("r1", "f2", "ref2", 300);
  const fs::path c = keep_file("r2", "f3", "ref3", 10);
  const fs::path d = keep_file("r2", "f4", "ref4", 20);
  ASSERT_EQ(copy_kept_files_into_backup(a_, backup_folder()).value(), 4u);
  // B's copy has its last byte changed, C's is one byte short, D's is not in
  // the backup, and A is here and kept.
  Bytes changed = read_file(copy_of("r1", "ref2"));
  // One flipped bit leaves the size right, so only the hash can refuse this copy. The one a byte
  // short below already fails on its size.
  changed.back() ^= 1;
  write_file(copy_of("r1", "ref2"), changed);
  const Bytes short_c = read_file(copy_of("r2", "ref3"));
  write_file(copy_of("r2", "ref3"), Bytes(short_c.begin(), short_c.end() - 1));
  fs::remove(copy_of("r2", "ref4"));
  for (const fs::path& p : {b, c, d}) fs::remove(p);
  // With both the files and the marks of B, C and D gone, their rows look as they would after a
  // restore, while A keeps its mark.
  snapshot::testing::exec(a_, "UPDATE message_files SET kept_at = NULL WHERE file_ref <> 'ref1'");

  auto report = bring_back_kept_files(a_, backup_folder(), 77);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->brought_back, 0u);
  // The order is that of the rows, and each text names the file and its room, so a changed row
  // order would show here too.
  EXPECT_EQ(report->problems,
            (std::vector<std::string>{
                "the file ref2.bin in r1 does not match what its message names; it was not kept",
                "the file ref3.bin in r2 does not match what its message names; it was not kept",
                "the file ref4.bin in r2 is not in the backup",
            }));
  // B and C were copied here before they were checked, so this also shows that refused copies are
  // removed again.
  for (const fs::path& p : {b, c, d}) EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM message_files WHERE kept_at IS NOT NULL"), 1);

  // Put right, B comes back and is kept.
  write_file(copy_of("r1", "ref2"), Bytes(changed.begin(), changed.end() - 1));
  // Flipping the same bit twice restores the byte, so the copy again has the hash its row names.
  changed.back() ^= 1;
  write_file(copy_of("r1", "ref2"), changed);
  auto again = bring_back_kept_files(a_, backup_folder(), 78);
  ASSERT_TRUE(again);
  // Only B counts: A is skipped as kept, C's copy is still short and D's still missing.
  EXPECT_EQ(again->brought_back, 1u);
  EXPECT_TRUE(fs::exists(b));
  // The mark is the time given to this call, 78; the refused attempt at 77 left none.
  EXPECT_EQ(count(a_, "SELECT kept_at FROM message_files WHERE file_ref = 'ref2'"), 78);
  EXPECT_TRUE(fs::exists(a));
}

TEST_F(KeptInBackup, LeavesADeletedMessagesFileAndAKeptCopyAlone) {
  turn_on();
  const fs::path here = keep_file("r1", "f1", "ref1", 300);
  const fs::path gone = keep_file("r2", "f2", "ref2", 20);
  ASSERT_EQ(copy_kept_files_into_backup(a_, backup_folder()).value(), 2u);
  // The backup's copy of the kept file differs from the one here.
  const Bytes mine = read_file(here);
  Bytes other = read_file(copy_of("r1", "ref1"));
  // The size stays right and the content differs, so an unwanted copy over the local file would
  // show in its bytes.
  other.back() ^= 1;
  write_file(copy_of("r1", "ref1"), other);
  // The other file's message is deleted and its copy here is gone.
  ASSERT_TRUE(store::delete_message_content(a_, "f2"));
  fs::remove(gone);

  auto report = bring_back_kept_files(a_, backup_folder(), 77);
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->brought_back, 0u);
  // The deleted row is skipped before its copy is looked for, so it is neither brought back nor
  // reported, although the backup still holds the file.
  EXPECT_EQ(report->problems, std::vector<std::string>{});
  EXPECT_EQ(read_file(here), mine);
  EXPECT_FALSE(fs::exists(gone));
  // Still 5 and not 77: a kept file that is here does not get its time renewed.
  EXPECT_EQ(count(a_, "SELECT kept_at FROM message_files WHERE file_ref = 'ref1'"), 5);
}

TEST_F(KeptInBackup, RemovesOnlyNumberedPiecesBelowTheLimit) {
  const fs::path pieces = dir_.path() / "pieces";
  for (const char* name : {"00000003", "00000004", "00000005", "00000006.tmp", "notes", "+", ""}) {
    // The empty name is left out because joining it would name the folder itself, which leaves six
    // files.
    if (*name) write_file(pieces / name, Bytes(1));
  }
  ASSERT_TRUE(remove_pieces_below(pieces, 0));
  EXPECT_EQ(names_in(pieces).size(), 6u);
  ASSERT_TRUE(remove_pieces_below(pieces, 5));
  // Piece 5 equals the limit and stays. A lone "+" and a name ending in ".tmp" are not numbers, so
  // they stay whatever the limit.
  EXPECT_EQ(names_in(pieces), (std::vector<std::string>{"+", "00000005", "00000006.tmp", "notes"}));
  // A folder that cannot be listed is an error, not an empty folder with nothing to remove.
  EXPECT_EQ(remove_pieces_below(dir_.path() / "none", 5).error().kind(), BackupError::Kind::Write);
}

TEST_F(KeptInBackup, HealthSaysWhenAPassIsDueAtOnce) {
  EXPECT_FALSE(backup_health(a_).value());
  // Off: the key is not even read.
  ASSERT_TRUE(store::put_setting(a_, kBackupKeySetting, json::Value(5)));
  EXPECT_FALSE(backup_health(a_).value());
  ASSERT_TRUE(store::put_setting(a_, kBackupKeySetting, json::Value(std::string(64, 'a'))));
  turn_on();
  ASSERT_TRUE(store::remove_local_setting(a_, kStateSetting));
  EXPECT_TRUE(backup_health(a_).value());
  turn_on();
  EXPECT_FALSE(backup_health(a_).value());
  fs::remove(backup_folder() / "head");
  EXPECT_TRUE(backup_health(a_).value());
  // A missing head makes the pass seal a new one even when there are no new rows to write as a
  // piece.
  pass(kDay);
  EXPECT_FALSE(backup_health(a_).value());
  // This replaces the backup key in the store, while the state still names the one that sealed the
  // present head.
  ASSERT_TRUE(make_recovery_key(a_));
  EXPECT_TRUE(backup_health(a_).value());
}

}  // namespace
}  // namespace nolvane::core::backup
