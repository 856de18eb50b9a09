/*
 * These tests drive opening a store through its whole life: creating it, reopening it, refusing a
 * bad file or key, upkeep done at open, and reading through a separate reader. Each test works in
 * its own temporary folder, and those that reopen a file keep the first store in an inner block so
 * that it is closed before the next open. The third argument of the open call decides the mode:
 * false creates and refuses an existing file, true needs one to exist. State that the store's own
 * interface would not produce is made with plain SQL, a raw connection or a fake MLS backend.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::fake_factory;
using testing::FakeMlsState;
using testing::file_bytes;
using testing::TempDir;
using testing::test_key;

// Both a wrong key and a file that was never a store must give this same text, since SQLCipher
// cannot tell the two apart.
constexpr const char* kWrongKeyText =
    "the key does not open this store (or the file is not a nolvane store); nothing was changed";

TEST(StoreOpen, CreatesEncryptedStoreAndReopensIt) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  {
    auto store = Store::open(path, test_key(), false);
    ASSERT_TRUE(store) << store.error().message();
    EXPECT_EQ(store->path(), path);
    EXPECT_EQ(store->kept_files_folder(), dir.path() / "files");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "files"));  // made by writers only
    EXPECT_EQ(count(store->connection(), "PRAGMA user_version"), 56);
    // The row holds the next number to hand out, so the first message to arrive in a new store is
    // stamped 1.
    EXPECT_EQ(count(store->connection(), "SELECT next FROM arrived_counter WHERE id = 1"), 1);
  }
  const Bytes head = file_bytes(path);
  ASSERT_GE(head.size(), 16u);
  // The explicit length keeps the closing NUL, which is part of SQLite's 16-byte header; built
  // from the literal alone, the string would stop at 15 bytes and the comparison below could never
  // match.
  const std::string plain_magic("SQLite format 3\0", 16);
  EXPECT_NE(std::string(head.begin(), head.begin() + 16), plain_magic);

  auto again = Store::open(path, test_key(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count(again->connection(), "PRAGMA user_version"), 56);
  // Opening leaves the folder unmade, so a writer has to ask for it before putting a file there.
  auto made = again->make_kept_files_folder();
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "files"));
}

// A setting out of range must not leave a store with no cache or one that
// grows without bound.
TEST(StoreOpen, PageCacheIsSetAndBounded) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> asked;  // nothing: the default options
    std::int64_t kib;
  };
  // Out-of-range requests are clamped, not refused: 0 KiB becomes the minimum and 2^40 KiB the
  // maximum, while 8192 KiB passes through unchanged.
  const Case cases[] = {
      {"default", std::nullopt, kDefaultPageCacheKib},
      {"in range", 8 * 1024, 8 * 1024},
      {"too small", 0, kMinPageCacheKib},
      {"too large", std::int64_t{1} << 40, kMaxPageCacheKib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // With nothing asked, the options argument is left out altogether, so the default case also
    // covers the call's own default.
    auto store = c.asked ? Store::open(dir.path() / "s.db", test_key(), false, default_clock(),
                                       StoreOptions{.page_cache_kib = *c.asked})
                         : Store::open(dir.path() / "s.db", test_key(), false);
    ASSERT_TRUE(store) << store.error().message();
    // SQLite reads a negative cache_size as KiB and a positive one as a number of pages, so 8192
    // KiB shows as -8192.
    EXPECT_EQ(count(store->connection(), "PRAGMA cache_size"), -c.kib);
  }
}

// Each refusal is checked for its kind, its exact text and its effect on disk: an existing file
// keeps every byte, and a missing one is not created by the attempt.
TEST(StoreOpen, RefusalsNameThePathAndLeaveFilesAlone) {
  TempDir dir;
  const auto store_path = dir.path() / "store.db";
  ASSERT_TRUE(Store::open(store_path, test_key(), false));
  const auto text_path = dir.path() / "notes.txt";
  std::ofstream(text_path) << "just some text, long enough to be more than a header would need........";
  const auto empty_path = dir.path() / "empty.db";
  // Closing at once leaves a file of zero bytes, which SQLite by itself would accept as a new
  // database; creation must still refuse it because the path is taken.
  std::ofstream(empty_path).close();
  const auto missing = dir.path() / "missing.db";

  struct Case {
    const char* name;
    std::filesystem::path path;
    Bytes key;
    bool must_exist;
    StoreError::Kind kind;
    std::string text;
  };
  const std::string shown = dir.path().string();
  const Case cases[] = {
      {"no file", missing, test_key(), true, StoreError::Kind::NotFound,
       "no store at " + shown + "/missing.db"},
      {"create over a store", store_path, test_key(), false, StoreError::Kind::AlreadyExists,
       "a file already exists at " + shown + "/store.db; not creating a store over it"},
      {"create over an empty file", empty_path, test_key(), false, StoreError::Kind::AlreadyExists,
       "a file already exists at " + shown + "/empty.db; not creating a store over it"},
      // another key: SQLCipher sees no database
      {"wrong key", store_path, test_key(7), true, StoreError::Kind::WrongKey, kWrongKeyText},
      {"not a database", text_path, test_key(), true, StoreError::Kind::WrongKey, kWrongKeyText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool existed = std::filesystem::exists(c.path);
    // The bytes are taken before the attempt so that even a refused open that rewrote a header
    // would be noticed.
    const Bytes before = existed ? file_bytes(c.path) : Bytes{};
    auto store = Store::open(c.path, c.key, c.must_exist);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), c.kind);
    EXPECT_EQ(store.error().message(), c.text);
    EXPECT_EQ(std::filesystem::exists(c.path), existed);
    if (existed) {
      EXPECT_EQ(file_bytes(c.path), before);
    }
  }
}

TEST(StoreOpen, KeyWithSmallBytesAndWrongLength) {
  TempDir dir;
  // The key has to keep its leading zeros when written as hex: 32 bytes of 0x0a make 64 digits,
  // but without padding they would make only 32.
  Bytes key(32, 0x0a);  // each byte gives "0a"
  ASSERT_TRUE(Store::open(dir.path() / "a.db", key, false));
  ASSERT_TRUE(Store::open(dir.path() / "a.db", key, true));
  // The length is checked before the file is touched, so a 31-byte key leaves nothing behind at
  // the path.
  auto short_key = Store::open(dir.path() / "b.db", Bytes(31, 1), false);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().message(), "store: a store key is 31 bytes, not 32");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "b.db"));
}

TEST(StoreOpen, KeptFilesFolderOfPathsWithoutFolder) {
  EXPECT_EQ(files_folder_of_store("store.db"), std::filesystem::path("./files"));
  EXPECT_EQ(files_folder_of_store("/a/b/store.db"), std::filesystem::path("/a/b/files"));
  // The byte 0xff is never valid in UTF-8, so it is shown as U+FFFD, the bytes EF BF BD. The "b"
  // stands in a literal of its own because a hex escape takes in every hex digit that follows it.
  EXPECT_EQ(display_path(std::filesystem::path(std::string("/tmp/a\xff") + "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
}

TEST(StoreOpen, OnlyAWriteAheadLogIsAccepted) {
  struct Case {
    const char* answer;
    bool ok;
  };
  // The answer must match as a whole word in any letter case: "Wal" passes, while "wal2" and an
  // empty answer fail.
  const Case cases[] = {{"wal", true},     {"WAL", true},   {"Wal", true}, {"delete", false},
                        {"memory", false}, {"wal2", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto checked = check_write_ahead_answer("/p/s.db", c.answer);
    EXPECT_EQ(checked.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(checked.error().message(),
                std::string("store: cannot switch /p/s.db to a write-ahead log (SQLite answered ") +
                    c.answer + ")");
    }
  }
}

// The reader reads the file as its store committed it, also after the reader
// opened, never the store's open transaction; it writes nothing and needs
// its store no longer once it is open.
TEST(StoreReader, ReadsWhatWasCommittedAndWritesNothing) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  // Held in an optional so that the test can destroy the store while the reader lives on.
  std::optional<Store> store;
  {
    auto opened = Store::open(path, test_key(), false, default_clock(), StoreOptions{8 * 1024});
    ASSERT_TRUE(opened) << opened.error().message();
    store.emplace(std::move(*opened));
  }
  exec(store->connection(), "CREATE TABLE probe (v INTEGER NOT NULL)");
  exec(store->connection(), "INSERT INTO probe (v) VALUES (1)");
  auto reader = store->open_reader();
  ASSERT_TRUE(reader) << reader.error().message();
  EXPECT_EQ(reader->path(), path);
  // The reader takes over the cache size its store was opened with, here 8192 KiB, and not the
  // default.
  EXPECT_EQ(count(reader->connection(), "PRAGMA cache_size"), -8 * 1024);
  EXPECT_EQ(count(reader->connection(), "PRAGMA temp_store"), 2);  // memory
  {
    auto tx = Transaction::begin(store->connection());
    ASSERT_TRUE(tx);
    exec(store->connection(), "INSERT INTO probe (v) VALUES (2)");
    // The second row is written but not committed, so the reader still counts 1; after the commit
    // the same connection counts 2 without being reopened.
    EXPECT_EQ(count(reader->connection(), "SELECT count(*) FROM probe"), 1);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(reader->connection(), "SELECT count(*) FROM probe"), 2);

  auto wrote = reader->connection().execute("INSERT INTO probe (v) VALUES (3)");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().kind(), StoreError::Kind::Db);
  // SQLite keeps the primary result in the low byte of an extended code, so the mask accepts every
  // read-only variant.
  EXPECT_EQ(wrote.error().sqlite_code() & 0xff, SQLITE_READONLY);

  store.reset();
  // The sum 1 + 2 = 3 also shows that the refused insert left no row, which would have made it 6.
  EXPECT_EQ(count(reader->connection(), "SELECT sum(v) FROM probe"), 3);
}

// A path beginning with "file:" names a file; it is never read as a URI.
TEST(StoreOpen, PathsAreFileNamesNotUris) {
  TempDir dir;
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back at the end, before the
  // temporary folder goes and other tests run.
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  {
    auto store = Store::open("file:notes.db?mode=memory", test_key(), false);
    // An EXPECT and not an ASSERT: returning here would skip the change back to the old directory.
    EXPECT_TRUE(store) << store.error().message();
    if (store) {
      EXPECT_EQ(store->kept_files_folder(), std::filesystem::path("./files"));
    }
  }
  // Read as a URI, the name would open a database in memory and no file would appear; the whole
  // string, query part included, must be the file's name.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "file:notes.db?mode=memory"));
  ASSERT_EQ(chdir(cwd.c_str()), 0);
}

TEST(StoreOpen, ReopeningACurrentStoreRunsNoStep) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  {
    auto store = Store::open(path, test_key(), false);
    ASSERT_TRUE(store);
    // Gone tables stay gone: no step of an earlier version runs again.
    ASSERT_TRUE(store->connection().execute_batch("DROP TABLE kept_drafts;"));
  }
  auto again = Store::open(path, test_key(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count(again->connection(), "SELECT count(*) FROM sqlite_master WHERE name = 'kept_drafts'"), 0);
}

// A post's upload rows commit before its outbox row: rows whose post never
// got queued (the program ended between) go when the store opens, so that
// their copies are left to the folder sweep; a queued post keeps its own.
TEST(StoreOpen, UploadRowsOfAPostNeverQueuedGoAtOpen) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  {
    auto store = Store::open(path, test_key(), false);
    ASSERT_TRUE(store) << store.error().message();
    // Enforcement is off so that rows can name a room that was never inserted. The setting belongs
    // to this connection and is not stored in the file.
    exec(store->connection(), "PRAGMA foreign_keys = OFF");
    exec(store->connection(),
         "INSERT INTO outbox (local_id, room, kind, bytes, created_at) VALUES ('queued', 'r1', 'message', "
         "X'', "
         "1)");
    exec(store->connection(),
         "INSERT INTO outbox_uploads (local_id, room, ref, sealed_size, sealed_sha256) VALUES ('queued', "
         "'r1', "
         "'a', 1, 'h'), ('lost', 'r1', 'b', 1, 'h')");
  }
  auto again = Store::open(path, test_key(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(count(again->connection(), "SELECT count(*) FROM outbox_uploads WHERE local_id = 'queued'"), 1);
  EXPECT_EQ(count(again->connection(), "SELECT count(*) FROM outbox_uploads WHERE local_id = 'lost'"), 0);
}

// The file name index is made at every open, outside the numbered steps: a
// file of this version without it (as the previous program wrote it) gains
// it and keeps its version, so that program still opens the file.
TEST(StoreOpen, TheFileNameIndexComesAtOpenWithoutANewVersion) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  {
    auto store = Store::open(path, test_key(), false);
    ASSERT_TRUE(store) << store.error().message();
    exec(store->connection(), "DROP INDEX message_files_name");
  }
  auto again = Store::open(path, test_key(), true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(
      count(again->connection(),
            "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'message_files_name' AND "
            "tbl_name = 'message_files'"),
      1);
  // The version must not move, because a program refuses any file whose version is above the one
  // it knows.
  EXPECT_EQ(count(again->connection(), "PRAGMA user_version"), kSchemaVersion);
}

TEST(StoreOpen, NewerSchemaIsRefusedAndKept) {
  TempDir dir;
  const auto path = dir.path() / "store.db";
  {
    ASSERT_TRUE(Store::open(path, test_key(), false));
  }
  {
    // A raw connection sets the version directly, one above the 56 this app knows.
    auto conn = testing::raw_connection(path, test_key(), false);
    ASSERT_TRUE(conn->execute_batch("PRAGMA user_version = 57;"));
  }
  // The second attempt shows that the first refusal did not change the version or make the file
  // openable.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto store = Store::open(path, test_key(), true);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().kind(), StoreError::Kind::Corrupt);
    EXPECT_EQ(
        store.error().message(),
        "store: this store was written by a newer nolvane (schema 57, this app knows 56); update the app");
  }
  auto conn = testing::raw_connection(path, test_key(), false);
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 57);
}

// The fake fails a set number of times. With one failure the second call succeeds and the store
// opens after two calls; with two, opening fails and the error gives the last failure, B, first
// and the earlier one, A, in brackets.
TEST(StoreOpen, MlsTableMigrationIsTriedTwice) {
  TempDir dir;
  auto once = std::make_shared<FakeMlsState>();
  once->migrate_failures_left = 1;
  auto store = Store::open_with(dir.path() / "a.db", test_key(), false, fake_factory(once));
  ASSERT_TRUE(store) << store.error().message();
  EXPECT_EQ(once->migrate_calls, 2);

  auto twice = std::make_shared<FakeMlsState>();
  twice->migrate_failures_left = 2;
  auto failed = Store::open_with(dir.path() / "b.db", test_key(), false, fake_factory(twice));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store: store: MLS tables: B (first attempt: store: MLS tables: A)");
  // The schema committed before the MLS step.
  auto conn = testing::raw_connection(dir.path() / "b.db", test_key(), false);
  // A failed open therefore still leaves a file at the full schema version, not an empty or
  // half-stepped one.
  EXPECT_EQ(count(*conn, "PRAGMA user_version"), 56);
}

}  // namespace
}  // namespace nolvane::core::store
