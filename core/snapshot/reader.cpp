// The snapshot reader.
#include "core/snapshot/reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/snapshot/checks.h"
#include "core/snapshot/record_line.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/queries.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace nolvane::core::snapshot {
namespace {

using store::Connection;
using store::StoreError;

// Reads a whole snapshot into the store or leaves the store's rows as they were. read_snapshot
// attaches an encrypted scratch database, stages every line there under its number, then runs
// check_and_apply, which tests header, end record and all records before it applies the first one.
// Checking and applying share one transaction, so a late failure undoes the earlier records too.
// Staging comes first because the source can be read only once, while the lines are needed by both
// passes.
void remove_scratch_files(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  std::filesystem::remove(path.string() + "-journal", ec);
}

// Makes the scratch file 0600 before SQLite opens it, under 32 fresh bytes.
expected<void, StoreError> attach_scratch(Connection& conn, const std::filesystem::path& path) {
  remove_scratch_files(path);
  // Scratch files left by an earlier run were just removed, because O_EXCL fails on a path that
  // exists.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return unexpected(StoreError::system(
        fmt::format("the snapshot's scratch file could not be made: {}", std::strerror(errno))));
  }
  ::close(fd);
  // The key is made new for each read and kept only in memory, so a scratch file left behind
  // cannot be opened by a later run.
  crypto::SecretBytes key(32);
  if (!crypto::fill_random(key.span())) {
    return unexpected(StoreError::system("the system's random source failed"));
  }
  // A raw key, "x'<64 hex>'", so SQLCipher runs no key derivation.
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits for each of the 32 bytes, plus the x and two quotes, make 67 characters.
  crypto::SecretBytes key_text(2 * key.size() + 3);
  key_text.data()[0] = 'x';
  key_text.data()[1] = '\'';
  for (std::size_t i = 0; i < key.size(); ++i) {
    // The high half of a byte goes first. Byte 0 fills places 2 and 3, so 0x3f there becomes "3"
    // and "f"; byte 31 fills places 64 and 65, and the closing quote takes place 66.
    key_text.data()[2 + 2 * i] = static_cast<std::uint8_t>(kDigits[key.data()[i] >> 4]);
    key_text.data()[3 + 2 * i] = static_cast<std::uint8_t>(kDigits[key.data()[i] & 0xf]);
  }
  key_text.data()[key_text.size() - 1] = '\'';
  const std::string path_text = path.string();
  auto attached =
      conn.execute("ATTACH DATABASE ?1 AS snapshot_stage KEY ?2",
                   {std::string_view(path_text),
                    std::string_view(reinterpret_cast<const char*>(key_text.data()), key_text.size())});
  NV_TRY_VOID(attached);
  // The rollback journal stays in memory, so staging does not write a second file beside the
  // scratch file.
  NV_TRY_VOID(conn.execute_batch("PRAGMA snapshot_stage.journal_mode = MEMORY;"));
  return {};
}

expected<std::int64_t, StoreError> stage_lines(Connection& conn, ByteSource& source) {
  NV_TRY_VOID(conn.execute_batch(
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_lines;"
      "CREATE TABLE snapshot_stage.snapshot_lines (n INTEGER PRIMARY KEY, line TEXT NOT NULL);"));
  // One transaction around all the inserts avoids a commit for each line. Being deferred, it takes
  // locks only on what it touches, and it writes to the scratch schema alone.
  NV_TRY(store::Transaction tx, store::Transaction::begin(conn, /*deferred=*/true));
  LineReader reader(source);
  std::string line;
  std::int64_t n = 0;
  while (true) {
    auto more = reader.next(line);
    if (!more) return invalid_snapshot(more.error());
    if (!*more) break;
    ++n;
    NV_TRY_VOID(
        conn.execute("INSERT INTO snapshot_stage.snapshot_lines (n, line) VALUES (?1, ?2)", {n, line}));
  }
  NV_TRY_VOID(tx.commit());
  return n;
}

expected<json::Value, StoreError> parse_line(const std::string& line, std::string_view what) {
  auto value = json::parse(line);
  if (!value) return invalid_snapshot(fmt::format("{}: {}", what, value.error()));
  return std::move(*value);
}

expected<void, StoreError> check_header(store::Store& store, const std::string& person) {
  NV_TRY(std::string line, store::first_snapshot_line(store));
  NV_TRY(json::Value header, parse_line(line, "the snapshot's first line is not JSON"));
  const json::Value* version = header.if_object() ? header.find("nolvane-snapshot") : nullptr;
  std::optional<std::int64_t> v = version ? version->if_int64() : std::nullopt;
  if (!v) return invalid_snapshot("the snapshot's first line is not a nolvane snapshot header");
  // A higher version is told apart from a lower one because updating the program helps only with
  // the higher one.
  if (*v > kSnapshotVersion)
    return invalid_snapshot("this history was made by a newer nolvane; update nolvane");
  if (*v < kSnapshotVersion)
    return invalid_snapshot(fmt::format("the snapshot version {} is not one this nolvane knows", *v));
  const json::Value* p = header.find("person");
  const std::string* theirs = p ? p->if_string() : nullptr;
  if (!theirs) return invalid_snapshot("the snapshot header has no person");
  // A history is accepted only for the identity this store already has, so one person's snapshot
  // cannot be merged into another's store.
  if (*theirs != person)
    return invalid_snapshot(fmt::format("this history is {}'s, not {}'s", *theirs, person));
  return {};
}

expected<void, StoreError> check_end(store::Store& store, std::int64_t lines) {
  NV_TRY(std::string line, store::snapshot_line(store, lines));
  NV_TRY(json::Value end, parse_line(line, "the snapshot's last line is not JSON"));
  const json::Value* t = end.if_object() ? end.find("t") : nullptr;
  // The last line has to be the end record. A snapshot that stops early, even between two whole
  // lines, ends in some other record and is refused here.
  if (!t || !t->if_string() || *t->if_string() != "end") {
    return invalid_snapshot("the snapshot has no end record; it was cut off");
  }
  const json::Value* records = end.find("records");
  std::optional<std::int64_t> count = records ? records->if_int64() : std::nullopt;
  if (!count) return invalid_snapshot("the snapshot's end record has no count");
  // The count leaves out the header and the end record, so 5 lines must say 3. This catches lines
  // lost from the middle, which the test for an end record cannot see.
  if (*count != lines - 2) {
    return invalid_snapshot(
        fmt::format("the snapshot's end says {} records, but it holds {}", *count, lines - 2));
  }
  return {};
}

expected<SnapshotCounts, StoreError> check_and_apply(store::Store& store, const std::string& person,
                                                     std::int64_t lines, std::optional<std::int64_t> piece) {
  Connection& conn = store.connection();
  NV_TRY(store::Transaction tx, store::Transaction::begin(conn));
  if (lines == 0) return invalid_snapshot("the snapshot is empty");
  // With a single line the header and the end record would be the same line, so this is settled
  // before either is read.
  if (lines == 1) return invalid_snapshot("the snapshot has no end record; it was cut off");
  NV_TRY_VOID(check_header(store, person));
  NV_TRY_VOID(check_end(store, lines));
  NV_TRY(std::optional<Bytes> account_key, check_snapshot_records(store, lines));
  // apply_snapshot_record notes message ids in these tables, and the two passes after the loop
  // read them, so they must exist and be empty before the first record.
  NV_TRY_VOID(conn.execute_batch(
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_added;"
      "CREATE TABLE snapshot_stage.snapshot_added (id TEXT PRIMARY KEY, unchecked INTEGER NOT NULL);"
      "DROP TABLE IF EXISTS snapshot_stage.snapshot_replaced;"
      "CREATE TABLE snapshot_stage.snapshot_replaced (id TEXT PRIMARY KEY);"));
  SnapshotCounts counts;
  // Adopted ahead of the other records, wherever its line stands. The loop below therefore skips
  // the accountKey line, which apply_snapshot_record does not take.
  if (account_key) NV_TRY_VOID(store::adopt_history_account_key(store, *account_key));
  NV_TRY_VOID(
      conn.for_each_row("SELECT line FROM snapshot_stage.snapshot_lines WHERE n > 1 AND n < ?1 ORDER BY n",
                        {lines}, [&](const store::Row& r) -> expected<bool, StoreError> {
                          NV_TRY(std::string line, r.text(0));
                          NV_TRY(json::Value record, parse_line(line, "a snapshot record is not JSON"));
                          const json::Value* t = record.find("t");
                          if (t && t->if_string() && *t->if_string() == "accountKey") return true;
                          NV_TRY_VOID(apply_snapshot_record(store, record, counts, piece));
                          return true;
                        }));
  // Both closing passes wait until every record is in, since a message's mentions and attachments
  // come on lines after it.
  if (piece) NV_TRY_VOID(drop_replaced_mentions(store));
  NV_TRY_VOID(hide_suspicious_snapshot_messages(store));
  NV_TRY_VOID(tx.commit());
  return counts;
}

}  // namespace

// The scratch file lies beside the store: a store at a.db gives a.db.snapshot. The name is fixed,
// so a later read finds and removes what an earlier one left.
std::filesystem::path snapshot_scratch_path(const store::Store& store) {
  return std::filesystem::path(store.path().string() + ".snapshot");
}

expected<SnapshotCounts, StoreError> read_snapshot(store::Store& store, ByteSource& source,
                                                   std::optional<std::int64_t> restore_piece) {
  // Asked before anything is attached, so a store without an identity fails without a scratch file
  // being made.
  NV_TRY(std::string person, store::require_identity_for_snapshot(store));
  Connection& conn = store.connection();
  const std::filesystem::path scratch = snapshot_scratch_path(store);

  // The steps sit in a lambda so that an early return from any of them still reaches the cleanup
  // below. It also ends their transactions first, as SQLite does not detach a database that a
  // transaction is using.
  auto run = [&]() -> expected<SnapshotCounts, StoreError> {
    NV_TRY_VOID(attach_scratch(conn, scratch));
    NV_TRY(std::int64_t lines, stage_lines(conn, source));
    return check_and_apply(store, person, lines, restore_piece);
  };
  expected<SnapshotCounts, StoreError> result = run();

  // Always: the staged lines and check tables go with the scratch file.
  auto detached = conn.execute_batch("DETACH DATABASE snapshot_stage;");
  remove_scratch_files(scratch);
  const bool left = std::filesystem::exists(scratch);
  // After a failed read the original error is kept and cleanup trouble is not reported. This also
  // covers a failed attach, where the detach has nothing to detach.
  if (result && (!detached || left)) {
    // Committed already: reporting failure would make the caller read it again.
    result->cleanup_failure = !detached
                                  ? detached.error().message()
                                  : fmt::format("{} could not be removed", store::display_path(scratch));
  }
  return result;
}

}  // namespace nolvane::core::snapshot
