// The relay's shared state: its settings, clock, storage and the hub that
// delivers notices to live connections. Everything runs on the relay's one
// I/O thread, which also makes placement in a room serial.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "relay/settings.h"
#include "relay/storage.h"

struct sqlite3;

namespace nolvane::relay {

// Delivery to live WebSocket connections.
class Hub {
 public:
  virtual ~Hub() = default;
  // Queues a text frame for every live connection of the identity.
  // `except` names a connection to leave out (a Sender's connection tag).
  virtual void send(const std::string& identity, const std::string& text, const void* except = nullptr) = 0;
  // Closes every live connection of the identity with 4401.
  virtual void close_identity(const std::string& identity, const std::string& reason) = 0;
  virtual bool is_live(const std::string& identity) const = 0;
  // As send(), but a frame of the same `key` still waiting unwritten for a
  // connection is replaced in its place rather than followed by another: a
  // notice that only says how far something reached, where the newer tells
  // all the older did. A receiver that falls behind then gets one frame per
  // key, not one per event.
  virtual void send_replacing(const std::string& identity, const std::string& key, const std::string& text,
                              const void* except = nullptr) {
    (void)key;
    send(identity, text, except);
  }
  // Queues a text frame for the one connection tagged `connection` (a
  // Sender's connection tag), if it is still live. Hubs without live
  // connections deliver nothing.
  virtual void send_to(const void* connection, const std::string& text) {
    (void)connection;
    (void)text;
  }
};

class Pairings;

// The identity proven by a connection's hello.
struct Sender {
  std::string identity;
  std::string person;
  bool agent = false;
  std::string agent_id;
  std::string device;
  // Tags the connection that sent the request, so notices skip it.
  const void* connection = nullptr;
};

// A refusal of a request: `err` always, the rest when the area needs them.
struct Refusal {
  std::string err;
  std::string refused;
  // The room's group and epoch, for send refusals.
  std::optional<std::string> room_group_hex;
  std::optional<std::uint64_t> room_epoch;
  std::optional<std::int64_t> retry_after;
};

inline Refusal refuse(std::string err, std::string refused = {}) {
  return Refusal{std::move(err), std::move(refused), std::nullopt, std::nullopt, std::nullopt};
}

// The refusal of every rate limit and cap the client may try again after.
inline Refusal rate_limited() { return refuse("slow down; try again in a moment", "rate limit"); }

// The `ok` payload of a success, as compact JSON text.
using Outcome = std::expected<std::string, Refusal>;

class Relay {
 public:
  // The clock, when given, must outlive the relay; none means the system's.
  Relay(RelaySettings settings, Hub& hub, const Clock* clock = nullptr);

  const RelaySettings& settings() const { return settings_; }
  Db& db() { return *db_; }
  Hub& hub() { return hub_; }
  // Milliseconds since 1970. A clock before 1970 or unreadable throws: no
  // request can be dated then, so the request that met it ends.
  std::int64_t now() const;
  void set_public_url(std::string url) { settings_.public_url = std::move(url); }
  // The open pairing attempts (relay/pairing.h).
  Pairings& pairings() { return *pairings_; }

  // Sends a notice to every live connection of the room's members except
  // the connection tagged `except`.
  void notify_members(const std::string& room, const std::string& text, const void* except = nullptr);
  // The `new` notice of the room's next place `up_to`, to the same
  // connections; it replaces one of the room still waiting unwritten.
  void notify_new(const std::string& room, std::uint64_t up_to, const void* except = nullptr);

  // Durability: commits reach the log file at once but the disk only at
  // sync_writes(), one fsync for a batch. Nothing that answers a request may
  // leave before it: unsynced() says whether the batch holds a write.
  bool unsynced();
  // Commits an open batch, then syncs. Throws StorageFailure when either
  // fails, or when a failed step took the batch's writes with it.
  void sync_writes();
  // Group commit: the requests handled before the next sync_writes() write
  // into one transaction (each step in a savepoint of it), so that a burst
  // of entries costs one commit rather than one each. Their answers wait for
  // the sync anyway. Nothing when a transaction is open already.
  void open_batch();
  // Commits an open batch without syncing it, for writes that must not
  // share it (those of HTTP calls, the sweep, unsynced writes).
  void commit_batch();
  // The sync off the I/O thread, in three steps: commit_for_sync() commits
  // the open batch on the I/O thread and gives the mark its sync must
  // reach (nothing when every write is on disk already); sync_log() is the
  // fsync itself, safe on another thread as it touches only the log file;
  // mark_synced() then counts the writes up to the mark as on disk. A batch
  // a failed step rolled back throws here, even when an earlier commit
  // attempt already found it gone.
  std::optional<std::int64_t> commit_for_sync();
  static void sync_log(const std::string& log_path);
  void mark_synced(std::int64_t mark);
  std::string log_path() const;
  std::string db_path() const;
  // The log's length in pages after the last commit; 0 once copy_log()
  // copied all of it.
  std::int64_t log_pages() const { return log_pages_; }
  // The size the log file is cut back to when the log begins again: its
  // length at log_restart_pages.
  std::int64_t log_limit_bytes() const { return log_limit_bytes_; }
  // A checkpoint on this thread, outside a transaction: true when it copied
  // the whole log into the database, which it synced, so that every commit
  // is on disk and the next write begins the log again from its start.
  bool copy_log();
  // Changes made so far, and those known on disk: equal when nothing waits.
  std::int64_t changes();
  std::int64_t synced_changes() const { return synced_changes_; }

  // The identities that are members of the room, as stored, in the order
  // of the members table. Held in memory: any change to the members table
  // drops what is held, and while such a change is uncommitted (it may yet
  // be rolled back) the table is read each time instead.
  const std::vector<std::string>& room_members(const std::string& room);

  // Runs a write whose loss with the disk does no harm (a download token:
  // the client asks for another), so its answer need not wait for an fsync.
  // A batch synced before stays counted as synced; one with writes waiting
  // still waits for them.
  void write_without_sync(const std::function<void()>& write);

  // Drops what has outlived its keep time: Welcomes, rejoin requests,
  // logins, sign-up tokens, sessions, files, blobs, transfer tokens, fault
  // reports and the person data of person_scope.h. Room entries leave on
  // reads.
  void sweep();

  // A sliding-window counter: true when one more event under `key` fits
  // `limit` within `window_ms`, recording it; otherwise false and the ms
  // until the oldest counted event leaves the window.
  bool take_rate(const std::string& key, int limit, std::int64_t window_ms,
                 std::int64_t* retry_after = nullptr);

 private:
  // An exclusive lock on the data folder, held while the relay lives.
  class FolderLock {
   public:
    explicit FolderLock(const std::string& data_dir);
    ~FolderLock();
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

   private:
    int fd_ = -1;
  };

  RelaySettings settings_;
  Hub& hub_;
  const Clock* clock_;
  // Taken before the database opens and let go after it closes.
  std::unique_ptr<FolderLock> folder_lock_;
  std::unique_ptr<Db> db_;
  struct Rates;
  std::shared_ptr<Rates> rates_;
  std::shared_ptr<Pairings> pairings_;
  std::int64_t synced_changes_ = 0;
  bool batch_open_ = false;
  // A commit of the batch failed; the next commit_for_sync() reports it.
  bool batch_lost_ = false;
  bool folder_synced_ = false;
  std::unordered_map<std::string, std::vector<std::string>> members_;
  // The members table changed since the transaction began.
  bool members_changed_ = false;
  std::vector<std::string> members_read_;
  std::int64_t log_pages_ = 0;
  std::int64_t log_limit_bytes_ = -1;
  static void on_update(void* self, int op, const char* db, const char* table, long long rowid);
  static int on_log(void* self, sqlite3* db, const char* name, int pages);
};

}  // namespace nolvane::relay
