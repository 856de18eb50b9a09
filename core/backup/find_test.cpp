/*
 * Runs the searches against small trees built in a temporary folder, and the setting check against
 * a test store. The Dropbox test builds on itself: files written for one check stay for the later
 * ones, so its steps cannot be reordered freely. It also changes the process's environment, and
 * puts HOME back before checking what was found.
 */
#include "core/backup/find.h"

#include <gtest/gtest.h>

#include "core/backup/test_backup.h"
#include "core/store/settings.h"

namespace nolvane::core::backup {
namespace {

using namespace testing;

TEST(FindBackups, FoldersWithAHeadSortedByName) {
  TempDir dir;
  EXPECT_TRUE(find_backups(dir.path()).empty());
  // A plain file where the backup root should be cannot be listed, and that gives no backups
  // rather than an error. It has to go before the folder of the same name can be made.
  write_file(dir.path() / "nolvane-backup", Bytes(1));
  EXPECT_TRUE(find_backups(dir.path()).empty());
  fs::remove(dir.path() / "nolvane-backup");
  const fs::path root = dir.path() / "nolvane-backup";
  // Three of these five count. "d" has pieces but no head, and "e-file" is no folder. The
  // upper-case "AB" shows that both letter cases pass as hex, and "c" that a name without a dash
  // is its own label.
  write_file(root / "b-0123456789ab" / "head", Bytes(30));
  write_file(root / "b-0123456789ab" / "pieces" / "00000001", Bytes(100));
  write_file(root / "a-0123456789AB" / "head", Bytes(28));
  write_file(root / "c" / "head", Bytes(28));
  write_file(root / "d-0123456789ab" / "pieces" / "00000001", Bytes(5));
  write_file(root / "e-file", Bytes(28));
  const auto found = find_backups(dir.path());
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].folder_name, "a-0123456789AB");
  EXPECT_EQ(found[0].folder_label, "a");
  EXPECT_EQ(found[1].folder_label, "b");
  // The head's 30 bytes and the piece's 100.
  EXPECT_EQ(found[1].bytes, 130u);
  EXPECT_EQ(found[2].folder_label, "c");
  struct stat st{};
  ASSERT_EQ(::stat((root / "c" / "head").c_str(), &st), 0);
  // Worked out from the file's own time, cut to milliseconds as backup_head_time does it.
  EXPECT_EQ(found[2].at,
            static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000);

  // The last row starts with its only dash, so 12 hex digits follow and nothing is left for the
  // label.
  const std::pair<std::string, std::string> labels[] = {
      {"pc-0123456789abc", "pc-0123456789abc"},  // 13 characters
      {"pc-0123456789ag", "pc-0123456789ag"},    // a g
      {"my-laptop-0123456789ab", "my-laptop"},
      {"-0123456789ab", ""},
  };
  for (const auto& [name, label] : labels) EXPECT_EQ(folder_label(name), label) << name;
}

TEST(FindBackups, DropboxFoldersFromInfoJson) {
  TempDir dir;
  const fs::path home = dir.path() / "home", app = dir.path() / "app", local = dir.path() / "local";
  using Folders = std::vector<DropboxFolder>;
  const auto info = [](const fs::path& at, std::string_view text) { write_file(at, to_bytes(text)); };
  EXPECT_EQ(find_dropbox_folders(std::nullopt, std::nullopt, std::nullopt).value(), Folders{});
  // The three bases are given, but none holds an info.json yet, so each is skipped without a
  // fault.
  EXPECT_EQ(find_dropbox_folders(home, app, local).value(), Folders{});

  // Business stands first in the file but second in the result, and the members "host" and "x" are
  // ignored.
  info(home / ".dropbox" / "info.json",
       R"({"business":{"path":"/b"},"personal":{"path":"/p","host":1},"x":2})");
  EXPECT_EQ(find_dropbox_folders(home, std::nullopt, std::nullopt).value(),
            (Folders{{DropboxKind::Personal, "/p"}, {DropboxKind::Business, "/b"}}));
  // Only the application data folder, holding both kinds: personal first.
  info(app / "Dropbox" / "info.json", R"({"business":{"path":"/ab"},"personal":{"path":"/ap"}})");
  EXPECT_EQ(find_dropbox_folders(std::nullopt, app, std::nullopt).value(),
            (Folders{{DropboxKind::Personal, "/ap"}, {DropboxKind::Business, "/ab"}}));
  // Replaces the file just read; an absent "personal" is left out without a fault.
  info(app / "Dropbox" / "info.json", R"({"business":{"path":"/ab"}})");
  EXPECT_EQ(find_dropbox_folders(std::nullopt, app, std::nullopt).value(),
            (Folders{{DropboxKind::Business, "/ab"}}));
  // Application data comes before home. The local folder has no file yet and adds nothing between
  // them.
  EXPECT_EQ(find_dropbox_folders(home, app, local).value(), (Folders{{DropboxKind::Business, "/ab"},
                                                                     {DropboxKind::Personal, "/p"},
                                                                     {DropboxKind::Business, "/b"}}));

  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // An empty error means the search succeeds and finds nothing.
  const Row rows[] = {
      {"an array", "[1]", ""},
      {"no path", R"({"personal":{}})",
       "the Dropbox folder could not be read: info.json has no path for personal"},
      {"a number as path", R"({"personal":{"path":5}})",
       "the Dropbox folder could not be read: info.json has no path for personal"},
      {"not JSON", "{",
       "the Dropbox folder could not be read: info.json is not JSON: EOF while parsing an object at line 1 "
       "column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row overwrites the same file. The last one leaves "{" behind, and the check after the
    // loop needs that fault: the application data file is read before it and has already given a
    // folder.
    info(local / "Dropbox" / "info.json", row.text);
    auto found = find_dropbox_folders(std::nullopt, std::nullopt, local);
    if (row.error.empty()) {
      EXPECT_EQ(found.value(), Folders{});
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().to_string(), row.error);
    }
  }
  // A fault ends the whole search, also after folders were found.
  EXPECT_FALSE(find_dropbox_folders(home, app, local));

  // The Linux client's folder, found through HOME.
  const std::optional<std::string> old_home =
      std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
  ::setenv("HOME", home.c_str(), 1);
  ::unsetenv("APPDATA");
  ::unsetenv("LOCALAPPDATA");
  // Kept in a variable so that HOME is restored before anything is checked. APPDATA and
  // LOCALAPPDATA were unset above, or their folders could add to the result.
  auto from_home = find_dropbox_folders_of_environment();
  if (old_home) {
    ::setenv("HOME", old_home->c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(from_home.value(), (Folders{{DropboxKind::Personal, "/p"}, {DropboxKind::Business, "/b"}}));
}

TEST(FindBackups, SameDiskByDevice) {
  TempDir dir;
  fs::create_directories(dir.path() / "sub");
  EXPECT_TRUE(is_same_disk(dir.path(), dir.path() / "sub").value());
  // On Linux /proc is a file system of its own, so its device differs from that of a folder on
  // disk.
  EXPECT_FALSE(is_same_disk("/proc", dir.path()).value());
  // The message holds the folder's last name, "gone", not its full path.
  EXPECT_EQ(is_same_disk(dir.path() / "gone", dir.path()).error().to_string(),
            "the backup folder could not be read: gone could not be read: No such file or directory");
}

class BackupOn : public BackupTest {};

TEST_F(BackupOn, AsTheFolderSettingSays) {
  EXPECT_FALSE(backup_is_on(a_).value());
  // A number in place of text must come back as an error, not as "off" or "on".
  ASSERT_TRUE(store::put_local_setting(a_, "backup.folder", json::Value(5)));
  EXPECT_EQ(backup_is_on(a_).error(), BackupError::write("the backup.folder setting is not text"));
  // This has to replace the 5 stored above, or the next call would still return the error.
  turn_on();
  EXPECT_TRUE(backup_is_on(a_).value());
  EXPECT_EQ(backup_head_path(backup_folder()), backup_folder() / "head");
}

}  // namespace
}  // namespace nolvane::core::backup
