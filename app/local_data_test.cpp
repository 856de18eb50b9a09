/*
 * Checks the local data functions against real folders and rows: measuring a profile's size,
 * adding agents' text to a storage report, deleting a profile's local data, parsing a keep time
 * and listing kept files that search can't read. The file tests build a small tree in a temporary
 * folder with `put`, call the function and compare exact byte counts or what is left on disk.
 * Links appear throughout, because neither measuring nor deleting may reach through a link inside
 * the tree. The last test instead fills a store's message tables with SQL and reads them back
 * through the function under test.
 */
#include "app/local_data.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "app/commands/storage_commands.h"
#include "app/rows/account_rows.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::files::KeepTime;
using core::store::testing::exec;
using core::store::testing::TempDir;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Makes missing parent folders first, since an ofstream doesn't create them. The stream is a
// temporary, so it is closed at the end of its statement and the full size is on disk before
// anything measures it.
void put(const fs::path& path, std::size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << std::string(bytes, 'x');
}

TEST(PathSize, FilesFoldersAndLinks) {
  TempDir dir;
  const fs::path root = dir.path();
  put(root / "tree" / "ten", 10);
  put(root / "tree" / "sub" / "five", 5);
  fs::create_directories(root / "empty");
  // Large on purpose: if a link to it were followed, the 15 bytes expected for `tree` would grow
  // by 1048576.
  put(root / "big" / "mib", 1 << 20);
  fs::create_directory_symlink(root / "big", root / "tree" / "link-to-big");
  fs::create_symlink(root / "big" / "mib", root / "tree" / "link-to-file");
  // A loop that a walk following links would never leave.
  fs::create_directory_symlink(root / "tree", root / "tree" / "sub" / "loop");

  struct Row {
    const char* name;
    fs::path path;
    std::uint64_t size;
  };
  // A missing path and an empty folder both give 0, so a caller can't tell them apart by size.
  const Row rows[] = {
      {"missing", root / "nothing", 0},
      {"empty folder", root / "empty", 0},
      {"10 + 5, links counting 0", root / "tree", 15},
      {"a link to a 1 MiB folder", root / "tree" / "link-to-big", 0},
      {"a plain file", root / "big" / "mib", 1 << 20},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(path_size(row.path), row.size);
  }
}

TEST(StoreFileSizes, AddsWhatIsThere) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  put(profile / "store.db", 100);
  put(profile / "files" / "R" / "copy", 7);
  put(profile / "agent-runs" / "run" / "log", 3);
  put(profile / "app.json", 2);
  fs::create_directory_symlink(dir.path(), profile / "agents");  // a link: 0, not the folder above
  // The four numbers are the whole, the store's files, `files` and `agent-runs`: 100 + 7 + 3 + 2 =
  // 112. The 2 bytes of app.json count in the whole only.
  EXPECT_EQ(store_file_sizes(profile), (StorageSizes{112, 100, 7, 3}));
  // The two side files count as part of the store: 100 + 20 + 30 = 150, and the whole rises by the
  // same 50 to 162.
  put(profile / "store.db-wal", 20);
  put(profile / "store.db-shm", 30);
  EXPECT_EQ(store_file_sizes(profile), (StorageSizes{162, 150, 7, 3}));
  EXPECT_EQ(store_file_sizes(dir.path() / "no-profile"), StorageSizes{});

  // A profile reached through links is measured as the folder itself.
  fs::create_directory_symlink(profile, dir.path() / "linked-profile");
  fs::create_directory_symlink(dir.path() / "linked-profile", dir.path() / "link-to-link");
  // Here the link is a parent of the profile, not the last part of the path.
  fs::create_directory_symlink(dir.path(), dir.path() / "linked-data");
  for (const fs::path& path :
       {dir.path() / "linked-profile", dir.path() / "link-to-link", dir.path() / "linked-data" / "profile"}) {
    SCOPED_TRACE(path.string());
    EXPECT_EQ(store_file_sizes(path), (StorageSizes{162, 150, 7, 3}));
  }
}

TEST(StorageReportTotal, AgentsTextAddsToKnownRoomsAndSaturates) {
  std::vector<rows::RoomKeep> rooms(3);
  rooms[0].room = "R";
  rooms[0].text = 1;
  rooms[0].photos = 10;
  rooms[0].files = 100;
  rooms[0].total = 111;
  rooms[1].room = "S";
  rooms[1].photos = kMax - 5;
  rooms[2].room = "R";  // only the first row of a room takes the bytes
  // R gets text from both lists, 1 + 100 + 50 = 151, and its total becomes 151 + 10 + 100 = 261.
  // No expected number includes the 7 of `agent-only`, which has no row.
  storage_report_total(rooms, {{{"R", 100}, {"agent-only", 7}, {"S", 3}}, {{"R", 50}, {"S", 9}}});
  EXPECT_EQ(rooms[0].text, 151u);
  EXPECT_EQ(rooms[0].total, 261u);
  EXPECT_EQ(rooms[1].text, 12u);
  // The row started without a total, so this one comes from its parts: 12 + (kMax - 5) would wrap
  // around to 6, and the sum stops at kMax instead.
  EXPECT_EQ(rooms[1].total, kMax);
  EXPECT_EQ(rooms[2].text, 0u);
  EXPECT_EQ(rooms[2].total, 0u);
}

TEST(RemoveLocalData, RemovesTheAccountsFilesOnlyAndTwice) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const fs::path outside = dir.path() / "outside";
  put(outside / "precious", 4);
  for (const char* name : {"store.db", "store.db-wal", "store.db-shm", "store.db.snapshot", "app.json"})
    put(profile / name, 1);
  put(profile / "agents" / "a" / "store.db", 1);
  put(profile / "agent-runs" / "r" / "out", 1);
  put(profile / "files" / "R" / "copy", 1);
  fs::create_directory_symlink(outside, profile / "files" / "R" / "link");
  // Its name only begins like a store file's. It must survive, which rules out deleting by prefix.
  fs::create_symlink(outside / "precious", profile / "store.db-wal.link");

  ASSERT_EQ(remove_local_data(profile), (expected<void, std::string>()));
  for (const char* name :
       {"store.db", "store.db-wal", "store.db-shm", "store.db.snapshot", "agents", "agent-runs", "files"}) {
    SCOPED_TRACE(name);
    // symlink_status looks at the entry itself. Plain exists follows links and would report a
    // leftover link with a missing target as gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile / name)));
  }
  EXPECT_TRUE(fs::exists(profile / "app.json"));
  EXPECT_TRUE(fs::exists(profile / "store.db-wal.link"));
  // A missing file measures 0, so 4 shows that the target is both there and not emptied.
  EXPECT_EQ(path_size(outside / "precious"), 4u);
  // With nothing left to remove, the call still succeeds, so it can be repeated.
  EXPECT_EQ(remove_local_data(profile), (expected<void, std::string>()));

  // A link in the place of the store file goes, its target stays.
  fs::create_symlink(outside / "precious", profile / "store.db");
  ASSERT_EQ(remove_local_data(profile), (expected<void, std::string>()));
  EXPECT_FALSE(fs::exists(fs::symlink_status(profile / "store.db")));
  EXPECT_EQ(path_size(outside / "precious"), 4u);
}

TEST(RemoveLocalData, StopsAtTheFirstFailure) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  put(profile / "store.db", 1);
  // The file inside matters: std::filesystem::remove deletes an empty folder but fails on one with
  // content.
  put(profile / "store.db-shm" / "inside", 1);  // a folder where a file was expected
  auto removed = remove_local_data(profile);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("the file store.db-shm could not be removed: ")) << removed.error();
  // What went before the failure stays removed; nothing is put back.
  EXPECT_FALSE(fs::exists(profile / "store.db"));
}

TEST(KeepTimeArgument, Texts) {
  const std::string refused = " is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days";
  struct Row {
    const char* name;
    std::string text;
    bool required;
    // Two layers: an error text for refused input, and inside a success an empty optional when no
    // keep time was given, which is accepted only where `required` is false.
    expected<std::optional<KeepTime>, std::string> result;
  };
  // Refusals quote the text untrimmed, so "30 " leaves two blanks before "is". A leading plus or
  // zero is accepted, but a number outside the listed ones, such as 14, is not.
  const Row rows[] = {
      {"room, empty", "", false, std::optional<KeepTime>()},
      {"device, empty", "", true, unexpected(std::string("a keep time is needed for the device"))},
      {"14", "14", false, unexpected("store: 14" + refused)},
      {"5", "5", true, unexpected("store: 5" + refused)},
      {"-7", "-7", true, unexpected("store: -7" + refused)},
      {"30 and a blank", "30 ", true, unexpected("store: 30 " + refused)},
      {"+30", "+30", true, std::optional<KeepTime>(KeepTime::Days30)},
      {"030", "030", false, std::optional<KeepTime>(KeepTime::Days30)},
      {"forever", "forever", true, std::optional<KeepTime>(KeepTime::Forever)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(keep_time_argument(row.text, row.required), row.result);
  }
}

class UnsearchableTest : public core::store::testing::FakeStoreTest {};

TEST_F(UnsearchableTest, ListsOnlyTheSearchReasonsPerRoomInOrder) {
  const std::string exact(kNotSearchablePrefix);
  // The 46-character row below relies on this length. With a prefix of 46, `short.txt` would match
  // it in full and belong in the result.
  ASSERT_EQ(exact.size(), 47u);
  struct File {
    const char* room;
    const char* name;
    std::optional<std::string> reason;
  };
  // S comes first here though R leads the result. Only reasons that start with the whole prefix
  // count, with or without more text after it.
  const File files[] = {
      {"S", "b.txt", exact + ": not UTF-8"},
      {"R", "a.txt", exact},
      {"R", "other.txt", std::string("the copy could not be read")},
      {"R", "none.txt", std::nullopt},
      {"R", "c.txt", exact + " (too long)"},
      {"R", "short.txt", exact.substr(0, 46)},
  };
  std::int64_t at = 0;
  for (const File& f : files) {
    // Room and name together give each row its own id, such as "Ra.txt", which ties the message to
    // its file row.
    const std::string id = std::string(f.room) + f.name;
    exec(conn(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, 'p/d', "
         "'person', "
         "?3, '')",
         {id, f.room, ++at});
    exec(
        conn(),
        "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256, keep_failed_reason) "
        "VALUES (?1, ?2, 1, 'text/plain', ?1, ?3, ?4, ?5)",
        {id, f.name, std::string(64, 'a'), std::string(64, 'b'), f.reason});
  }
  auto notes = unsearchable_kept_files(*store_);
  ASSERT_TRUE(notes) << notes.error();
  // Each note is the file's name, a colon and the stored reason in full, so what follows the
  // prefix is kept.
  EXPECT_EQ(*notes, (std::map<std::string, std::vector<std::string>>{
                        {"R", {"a.txt: " + exact, "c.txt: " + exact + " (too long)"}},
                        {"S", {"b.txt: " + exact + ": not UTF-8"}}}));
}

}  // namespace
}  // namespace nolvane::app
