#include "relay/relay.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <unordered_map>

#include "base/json.h"
#include "relay/files.h"
#include "relay/invites.h"
#include "relay/pairing.h"
#include "relay/person_scope.h"
#include "relay/schema.h"

namespace nolvane::relay {

std::int64_t Relay::now() const {
  auto ms = clock_ != nullptr ? read_clock_ms(*clock_) : read_clock_ms();
  if (!ms) throw std::runtime_error("the system clock is before 1970: " + ms.error());
  return *ms;
}

struct Relay::Rates {
  std::unordered_map<std::string, std::deque<std::int64_t>> events;
};

Relay::Relay(RelaySettings settings, Hub& hub, const Clock* clock)
    : settings_(std::move(settings)),
      hub_(hub),
      clock_(clock),
      rates_(std::make_shared<Rates>()),
      pairings_(std::make_shared<Pairings>(hub)) {
  std::filesystem::create_directories(settings_.data_dir);
  // Only the relay's own user reads its data.
  std::filesystem::permissions(settings_.data_dir, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  folder_lock_ = std::make_unique<FolderLock>(settings_.data_dir);
  db_ = must(sqlite::Connection::open(db_path(), true));
  // Commits are synced in batches (sync_writes) rather than one by one
  // (FULL), which would cap the relay at one fsync per accepted entry. The
  // locking stays shared so that the checkpoint thread's connection can copy
  // the log beside this one (group_commit.h); the folder is the relay's own.
  must(db_->execute_batch("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
  // SQLite keeps a log file at its longest unless told otherwise; it is cut
  // back when the log begins again, by each connection's own limit.
  const std::int64_t page_bytes = must(db_->query_one<std::int64_t>(
      "PRAGMA page_size", {}, [](const sqlite::Row& r) { return r.integer(0); }));
  constexpr std::int64_t kLogHeaderBytes = 32;
  constexpr std::int64_t kFrameHeaderBytes = 24;
  log_limit_bytes_ = kLogHeaderBytes + settings_.log_restart_pages * (page_bytes + kFrameHeaderBytes);
  must(db_->execute_batch("PRAGMA journal_size_limit = " + std::to_string(log_limit_bytes_)));
  create_schema(*db_, now());
  sqlite3_update_hook(db_->handle(), &Relay::on_update, this);
  // In place of SQLite's own checkpoint after a commit, which would run on
  // the I/O thread.
  sqlite3_wal_hook(db_->handle(), &Relay::on_log, this);
  sync_writes();
  // Tests fill the disk by capping the database a few pages above its size.
  if (settings_.test_spare_pages >= 0) {
    const std::int64_t pages = must(db_->query_one<std::int64_t>(
        "PRAGMA page_count", {}, [](const sqlite::Row& r) { return r.integer(0); }));
    must(db_->execute_batch("PRAGMA max_page_count = " + std::to_string(pages + settings_.test_spare_pages)));
  }
}

// A second relay on the folder would serve beside the first with members
// and notices of its own: a removal through one would go unseen by the other.
Relay::FolderLock::FolderLock(const std::string& data_dir) {
  const std::string path = (std::filesystem::path(data_dir) / "relay.lock").string();
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0)
    throw std::runtime_error("the data folder's lock " + path + " cannot be opened: " + std::strerror(errno));
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return;
  const int failed = errno;
  ::close(fd_);
  if (failed == EWOULDBLOCK)
    throw std::runtime_error("another relay is running on the data folder " + data_dir + " (it holds " +
                             path + ")");
  throw std::runtime_error("the data folder's lock " + path + " cannot be taken: " + std::strerror(failed));
}

Relay::FolderLock::~FolderLock() { ::close(fd_); }

namespace {

// Asked after every request, so read directly rather than through a query.
std::int64_t total_changes(Db& db) { return sqlite3_total_changes64(db.handle()); }

// fsync of a file or folder by path; a missing one has nothing to sync.
// Never for the database file: closing a descriptor of it drops every lock
// this process holds on it, SQLite's shared one included, and the next
// program to close the database would then take itself for the last one and
// delete the log the relay still commits into. SQLite locks only that file
// and the -shm file, never the log.
void sync_path(const std::filesystem::path& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throw StorageFailure("storage: " + path.string() + " cannot be opened to sync: " + std::strerror(errno));
  }
  int failed = ::fsync(fd) != 0 ? errno : 0;
  ::close(fd);
  if (failed)
    throw StorageFailure("storage: " + path.string() + " cannot be synced: " + std::strerror(failed),
                         failed == ENOSPC);
}

// fsync of the database file through SQLite's own descriptor of it.
void sync_database(Db& db, const std::string& path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    throw StorageFailure("storage: " + path + " is not open to sync");
  }
  const int rc = file->pMethods->xSync(file, SQLITE_SYNC_NORMAL);
  if (rc == SQLITE_OK) return;
  int failed = 0;
  (void)sqlite3_file_control(db.handle(), "main", SQLITE_FCNTL_LAST_ERRNO, &failed);
  throw StorageFailure(
      "storage: " + path + " cannot be synced: " + (failed != 0 ? std::strerror(failed) : sqlite3_errstr(rc)),
      failed == ENOSPC);
}

}  // namespace

bool Relay::unsynced() { return total_changes(*db_) != synced_changes_; }

void Relay::open_batch() {
  if (batch_open_ || db_->in_transaction()) return;
  must(db_->execute_batch("BEGIN IMMEDIATE"));
  batch_open_ = true;
  // Whatever changed the members before is committed or rolled back now.
  members_changed_ = false;
}

void Relay::commit_batch() {
  if (!batch_open_) return;
  batch_open_ = false;
  // SQLite ends the whole transaction on some failures (a full disk, an I/O
  // error): the batch's writes are gone, and their answers must not leave.
  if (!db_->in_transaction()) {
    batch_lost_ = true;
    throw StorageFailure("storage: a failed write rolled back the batch");
  }
  auto done = db_->execute_batch("COMMIT");
  if (!done) {
    batch_lost_ = true;
    if (db_->in_transaction()) (void)db_->execute_batch("ROLLBACK");
    storage_failed(done.error());
  }
}

std::optional<std::int64_t> Relay::commit_for_sync() {
  try {
    commit_batch();
  } catch (const StorageFailure&) {
    batch_lost_ = false;
    throw;
  }
  if (batch_lost_) {
    batch_lost_ = false;
    throw StorageFailure("storage: a failed write rolled back the batch");
  }
  const std::int64_t changes = total_changes(*db_);
  if (changes == synced_changes_) return std::nullopt;
  return changes;
}

std::string Relay::db_path() const {
  return (std::filesystem::path(settings_.data_dir) / "relay.db").string();
}

int Relay::on_log(void* self, sqlite3* db, const char* name, int pages) {
  (void)db;
  (void)name;
  static_cast<Relay*>(self)->log_pages_ = pages;
  return SQLITE_OK;
}

bool Relay::copy_log() {
  if (db_->in_transaction()) return false;
  int log = 0;
  int done = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db_->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
  if (rc != SQLITE_OK || log != done) return false;
  log_pages_ = 0;
  return true;
}

std::string Relay::log_path() const {
  return (std::filesystem::path(settings_.data_dir) / "relay.db-wal").string();
}

void Relay::sync_log(const std::string& log_path) { sync_path(log_path, O_RDONLY); }

void Relay::mark_synced(std::int64_t mark) { synced_changes_ = std::max(synced_changes_, mark); }

std::int64_t Relay::changes() { return total_changes(*db_); }

void Relay::on_update(void* self, int op, const char* db, const char* table, long long rowid) {
  (void)op;
  (void)db;
  (void)rowid;
  if (std::strcmp(table, "members") != 0) return;
  auto* relay = static_cast<Relay*>(self);
  relay->members_.clear();
  relay->members_changed_ = true;
}

const std::vector<std::string>& Relay::room_members(const std::string& room) {
  // Outside a transaction the table holds only what was committed (or what
  // a rollback left), which may be held from now on.
  if (members_changed_ && !db_->in_transaction()) members_changed_ = false;
  if (members_changed_) {
    members_read_ = texts(*db_, "SELECT identity FROM members WHERE room = ?1", {room});
    return members_read_;
  }
  auto it = members_.find(room);
  if (it == members_.end()) {
    it = members_.emplace(room, texts(*db_, "SELECT identity FROM members WHERE room = ?1", {room})).first;
  }
  return it->second;
}

void Relay::sync_writes() {
  commit_batch();
  std::int64_t changes = total_changes(*db_);
  if (changes == synced_changes_ && folder_synced_) return;
  // With synchronous=NORMAL a commit is written to the log, unsynced; a
  // checkpoint syncs what it moves into the database file itself.
  sync_path(log_path(), O_RDONLY);
  if (!folder_synced_) {
    sync_database(*db_, db_path());
    sync_path(settings_.data_dir, O_RDONLY | O_DIRECTORY);
    folder_synced_ = true;
  }
  synced_changes_ = changes;
}

void Relay::write_without_sync(const std::function<void()>& write) {
  commit_batch();
  const bool was_synced = !unsynced();
  write();
  if (was_synced) synced_changes_ = total_changes(*db_);
}

void Relay::notify_members(const std::string& room, const std::string& text, const void* except) {
  for (const auto& identity : room_members(room)) {
    hub_.send(identity, text, except);
  }
}

void Relay::notify_new(const std::string& room, std::uint64_t up_to, const void* except) {
  const std::string text = json::write(json::Object{{"t", "new"}, {"room", room}, {"upTo", up_to}});
  const std::string key = "new:" + room;
  for (const auto& identity : room_members(room)) {
    hub_.send_replacing(identity, key, text, except);
  }
}

void Relay::sweep() {
  // Files leave the disk beside their rows: not inside a batch that may yet fail.
  commit_batch();
  std::int64_t now = this->now();
  auto tx = begin_write(*db_);
  run(*db_, "DELETE FROM welcomes WHERE created < ?1", {now - settings_.welcome_keep_ms});
  run(*db_, "DELETE FROM room_lists WHERE list = ?1 AND added < ?2", {3, now - settings_.rejoin_keep_ms});
  run(*db_, "DELETE FROM logins WHERE expires < ?1", {now});
  run(*db_, "DELETE FROM signups WHERE expires < ?1", {now});
  run(*db_, "DELETE FROM sessions WHERE expires < ?1", {now});
  commit(tx);
  sweep_person_data(*this);
  sweep_files(*this);
  sweep_reports(*this);
  for (auto it = rates_->events.begin(); it != rates_->events.end();) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= now - settings_.rate_window_ms) times.pop_front();
    it = times.empty() ? rates_->events.erase(it) : std::next(it);
  }
}

bool Relay::take_rate(const std::string& key, int limit, std::int64_t window_ms, std::int64_t* retry_after) {
  std::int64_t now = this->now();
  auto& times = rates_->events[key];
  while (!times.empty() && times.front() <= now - window_ms) times.pop_front();
  if (static_cast<int>(times.size()) >= limit) {
    if (retry_after) *retry_after = std::max<std::int64_t>(1, times.front() + window_ms - now);
    return false;
  }
  times.push_back(now);
  return true;
}

}  // namespace nolvane::relay
