/*
 * Copies the database's write-ahead log into the database file on a background thread that sleeps
 * until asked. A request raises a flag under the mutex and wakes the loop, which opens its own
 * connection when it has none, runs one checkpoint and records the result for the count of
 * uncopied pages. The mutex is not held during the SQLite calls or the idle callback, so a slow
 * copy does not block a new request.
 */
#include "relay/checkpoint_thread.h"

#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <utility>

#include "base/expected.h"
#include "base/sqlite.h"

namespace nolvane::relay {

CheckpointThread::~CheckpointThread() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void CheckpointThread::setup(std::string db_path, std::int64_t log_limit_bytes, std::function<void()> idle) {
  std::lock_guard lock(mutex_);
  path_ = std::move(db_path);
  log_limit_bytes_ = log_limit_bytes;
  idle_ = std::move(idle);
}

void CheckpointThread::request() {
  {
    std::lock_guard lock(mutex_);
    wanted_ = true;
    busy_ = true;
  }
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_one();
}

std::int64_t CheckpointThread::uncopied(std::int64_t pages) const {
  std::lock_guard lock(mutex_);
  // With 100 pages logged and 80 copied, a log now 120 long has 40 left; one of 30 is shorter, so
  // it began again and all 30 count.
  return pages >= log_pages_ ? pages - copied_ : pages;
}

namespace {

// A connection finds the log at its first read. The size limit of the log
// file is each connection's own.
std::unique_ptr<sqlite::Connection> open_for_checkpoints(const std::string& path,
                                                         std::int64_t log_limit_bytes, bool& warned) {
  auto opened = sqlite::Connection::open(path, false);
  const expected<void, sqlite::Error> read =
      opened ? (*opened)->execute_batch("PRAGMA journal_size_limit = " + std::to_string(log_limit_bytes) +
                                        "; SELECT 1 FROM sqlite_schema LIMIT 1")
             : expected<void, sqlite::Error>(unexpected(opened.error()));
  if (read) return std::move(*opened);
  if (!std::exchange(warned, true))
    spdlog::warn("the log cannot be checkpointed: {}", read.error().message());
  // With no connection kept, the next request tries to open again.
  return nullptr;
}

}  // namespace

void CheckpointThread::run() {
  std::unique_ptr<sqlite::Connection> db;
  // Told once: a checkpoint is asked for after every sync while none runs.
  bool warned = false;
  for (;;) {
    std::string path;
    std::int64_t limit = -1;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || wanted_; });
      // Tested before the request flag, so a request still pending at destruction is dropped.
      if (stopping_) return;
      path = path_;
      limit = log_limit_bytes_;
      // Cleared before the checkpoint, so that a request made while it runs sets it again and gets
      // another round.
      wanted_ = false;
    }
    if (!db) db = open_for_checkpoints(path, limit, warned);
    if (db) {
      // Passive: never waits for the I/O thread's connection, and copies only
      // what no reader still needs from the log.
      int log = 0;
      int done = 0;
      const int rc = sqlite3_wal_checkpoint_v2(db->handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
      // Success includes a partial copy, with done below log; after any other result the earlier
      // numbers stay.
      if (rc == SQLITE_OK) {
        std::lock_guard lock(mutex_);
        log_pages_ = log;
        copied_ = done;
      } else if (rc != SQLITE_BUSY && !std::exchange(warned, true)) {
        spdlog::warn("checkpointing the log failed: {}", sqlite3_errmsg(db->handle()));
      }
    }
    std::function<void()> idle;
    {
      std::lock_guard lock(mutex_);
      // Tested under the same lock that clears busy_, or a request arriving in between would be
      // marked idle.
      if (wanted_) continue;
      busy_ = false;
      idle = idle_;
    }
    if (idle) idle();
  }
}

}  // namespace nolvane::relay
