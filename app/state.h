// The application's state, one per process: the profile folder, CoreState
// behind one fair lock, the window-side state behind its own short mutex,
// and a few atomic counters and flags.
//
// CoreState holds everything that talks to the relay or a store. Whoever
// uses this device's store or relay connection holds the state lock for the
// step, or has the client lent out of the state (app/support/lending.h)
// while it waits for the relay; the GTK main thread never takes it. Lock order: the unlock mutex, the state
// lock, then the window mutex, then the kept-error buffer's mutex; the
// kept-error flush only tries the state lock. C++ locks are not poisoned: a task that throws
// releases them, is caught at its edge and reports through the error path.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/fair_mutex.h"
#include "app/post_lines.h"
#include "app/store_key.h"
#include "base/bytes.h"
#include "base/clock.h"
#include "core/answering/records.h"
#include "core/login/secret_text.h"
#include "core/net/client.h"
#include "core/ops/answers.h"
#include "core/ops/pairing.h"
#include "core/store/store.h"
#include "core/sync/sweep_times.h"

namespace nolvane::app {

// The relay start-up uses when "app.json" names none (a build setting).
std::string_view default_relay_address();

// What the sign-in left when the relay asks for a sign-up.
struct WaitingSignup {
  core::login::SecretText signup;
  std::string email;
};

// What the sign-in left when this computer must start over, restore or be
// linked before it can use the account.
struct WaitingLogin {
  std::string person;
  core::login::SecretText session;
};

struct AgentBackoff {
  std::chrono::steady_clock::time_point next_attempt;
  std::uint32_t failures = 0;
};

// What this computer tells an agent's owner of its runs: the last failure of
// a run it started on its own, kept until any run succeeds; the run of that
// kind going on; and the times of the last runs, for how long one usually takes.
struct AgentRunNote {
  std::optional<std::string> failed;
  std::string failed_cause;  // what "told once" compares, not the text
  std::int64_t running_limit_ms = 0;
  std::optional<std::int64_t> running_since;  // Unix ms
  std::string running_room;
  std::vector<std::int64_t> last_run_ms;  // oldest first, at most five
};

// A read-only connection to this device's store (Store::open_reader), for
// reads that run without the state lock: the search. One task at a time
// uses it, under `mutex`; CoreState drops it when its store is replaced, and
// a read still running keeps its copy until it ends.
struct DeviceReader {
  explicit DeviceReader(core::store::Store opened) : store(std::move(opened)) {}
  std::mutex mutex;
  const core::store::Store store;
};

// A writable second connection to the device's store, for the posts taken
// while the client is lent to other work; one writer at a time.
struct DeviceWriter {
  explicit DeviceWriter(core::store::Store opened) : store(std::move(opened)) {}
  std::mutex mutex;
  core::store::Store store;
  // Set when the store is replaced or handed to an account job: a post that
  // takes the writer then writes nothing. Not under `mutex`, which a post
  // holds through SQLite's busy wait.
  std::atomic<bool> closed = false;
};

// Behind the state lock; every field is plain and changed only under it.
class AppState;

struct CoreState {
  std::string server;  // the relay address in use
  // This device's client, owning its store; absent while the store is closed
  // (store_closed_reason says why) or lent out to a long job.
  std::optional<core::net::RelayClient> device;
  std::optional<std::string> store_closed_reason;
  std::optional<WaitingSignup> waiting_signup;
  std::optional<WaitingLogin> waiting_login;
  std::optional<std::string> link_message;  // a sentence for the sign-in screen
  std::string new_device_part;              // made once per run while no identity is stored
  std::map<std::string, std::string> room_sync_errors;
  std::map<std::string, core::net::RelayClient> agent_clients;
  // Every client of this device and its agents joins it as it comes into the
  // state (or, for an agent's sign-in, as it is made), so that a quit ends
  // their relay waits (end_relay_waits). Made with the state and never
  // replaced: the quit reads it without the lock.
  std::shared_ptr<core::net::RelayStop> relay_stop = std::make_shared<core::net::RelayStop>();
  std::map<std::string, std::string> agent_errors;
  std::set<std::string> agents_with_session;
  std::set<std::string> agents_in_upkeep;
  // Agents answering on this computer right now; an update or the account
  // deletion waits for them.
  std::set<std::string> running_agents;
  std::map<std::string, AgentRunNote> agent_run_notes;
  std::map<std::string, AgentBackoff> agent_backoff;
  // When each agent's passes last swept every room (app/agents/upkeep).
  std::map<std::string, core::net::SweepTimes> agent_sweeps;
  // Agents whose provider statement is due in their rooms.
  std::set<std::string> agents_to_announce;
  // Agents whose client an answering task took out of agent_clients; they
  // still hold their session, so nothing signs them in again meanwhile. An
  // agent here whose client is still in agent_clients is claimed by its
  // deletion: the upkeep and the answering leave that client alone.
  std::set<std::string> agents_in_use;
  // The refresh of the own agents the directory lists (app/loop/published_agents):
  // one running, and when the last one started on the state's steady clock.
  bool published_agents_refreshing = false;
  std::optional<std::chrono::steady_clock::time_point> published_agents_asked_at;
  // An arrival number of this device's store, not a time.
  std::optional<std::int64_t> arrival_mark;
  // Read failures of the new-message notifications already reported, until
  // a batch gets past them.
  std::set<std::string> notify_errors_reported;
  std::optional<std::uint64_t> own_device_count;
  // Counts replacements of `device` (replace_device_client); the background
  // loop that was refused with one client tries again only with a new one.
  std::uint64_t device_generation = 0;
  // The reader of `device`'s store, opened at its first use (device_reader).
  std::shared_ptr<DeviceReader> device_reader;
  // Its writer, opened at the first post taken while the client is lent
  // (device_writer); dropped with the reader.
  std::shared_ptr<DeviceWriter> device_writer;
  // Rooms with posts taken that way: their senders start once the client is
  // back (the loop's next cycle, which the give-back wakes).
  std::set<std::string> posts_taken_while_lent;

  // The folder backup and kept-file upkeep; none of it outlives the run
  // except the key waiting to be shared (also kept in the store).
  std::optional<std::filesystem::path> picked_backup_folder;  // waiting for backup_turn_on
  bool picked_backup_same_disk = false;
  std::optional<std::filesystem::path> picked_restore_folder;
  // A restored backup whose kept files the loop still has to bring back.
  std::optional<std::filesystem::path> restored_backup_folder;
  std::optional<std::int64_t> last_backup_attempt_at;  // when the loop last started a pass
  std::uint32_t backup_failures = 0;                   // passes failed in a row, for the back-off
  std::optional<std::string> reported_backup_error;
  std::optional<Bytes> recovery_key_to_share;  // the sealed "backup.key" setting
  std::optional<std::string> reported_share_error;
  std::optional<std::int64_t> last_thinning_at;

  bool connection_up = false;
  // Counts the connects of `device` that went through (note_connected): the
  // background loop sweeps every room after each, whoever connected.
  std::uint64_t connects = 0;
  // The connection went down, or a connect found the relay out of reach, and
  // nothing has connected since: a post then waits for the loop's connect
  // rather than try one of its own, which could wait out the open limit
  // under the lock.
  bool connection_lost = false;
  // The relay refused this device as unknown (removed from the account) at
  // the last connect of this client; a connect that goes through clears it.
  bool device_removed = false;
  // The loop's connect runs with the lock let go (connect_letting_go).
  bool connecting = false;
  // A post waits for the loop's connect: its next cycle tries at once,
  // whatever its back-off. wake_loop (set by the loop) starts that cycle.
  bool connect_asked = false;
  std::function<void()> wake_loop;
  bool device_published = false;      // this device was published to the relay in this run
  bool account_job_running = false;   // start over, restore or linking
  bool awaiting_new_device = false;   // a link wait task is meant to run
  bool approving_new_device = false;  // link_approve runs, letting go of the lock between its steps
  // The one pairing this computer has open for a new computer.
  std::optional<core::net::OpenPairing> open_pairing;
  bool backup_running = false;  // `device` is lent to a backup-like job
  bool busy = false;            // `device` is lent to other long work
  // `device` is lent to a command's relay work (over_lent_client; busy is
  // set too), which may wait a whole answer limit for the relay.
  bool relay_work_has_client = false;
  // `device` is lent to background relay work, the loop's pass among it
  // (busy is set too): every other taker of the lock waits for it to come
  // back (CoreLock), except the page's reads (lock_for_reading), which go
  // through the reader.
  bool background_has_client = false;
  std::uint32_t background_waiters = 0;  // takers waiting for that client
  std::uint64_t background_turns = 0;    // takers that had the lock after such a wait
  // Likewise for a client lent out to other work (busy or a backup), which
  // its takers wait for by looking again now and then.
  std::uint32_t lent_waiters = 0;
  std::uint64_t lent_turns = 0;
  bool answering_running = false;
  // Rooms whose queued posts a sender task is sending (app/loop/post_sender).
  std::set<std::string> rooms_sending;
  bool auto_answer_running = false;  // one automatic-answer pass at a time
  // The automatic starts' mark: an arrival number of this device's store.
  std::optional<std::int64_t> auto_after;
  bool drafts_waiting = false;
  bool work_waiting = false;

  // Agent work and answer drafts; all of it lives in memory only.
  // The claim id every claim of a round reuses, until the round ends.
  std::optional<std::string> claim_id;
  // Answers not handed to the relay yet, by request id.
  std::map<std::string, core::answering::RequestAnswer> waiting_answers;
  // The drafts waiting for review, by draft id; the drafts pass rebuilds it.
  std::map<std::string, core::answering::Draft> open_drafts;
  std::uint64_t drafts_version = 0;  // the highest draft version read so far
  bool drafts_kept = false;          // a drafts pass has read the relay once in this run
  // Per agent id of agents_to_announce, the rooms already given its provider
  // statement since it entered, so that a failed pass never states one twice.
  std::map<std::string, std::set<std::string>> stated_provider_rooms;
  // The provider-statement failure last reported, so a repeat is not.
  std::optional<std::string> reported_provider_error;
};

// The local setting that keeps a sealed "backup.key" (base64) until the
// relay accepted it, so that a key made just before quitting is still sent.
inline constexpr std::string_view kUnsharedKeySetting = "backup.key_unshared";

// Puts a kept unshared key back into the state after the store was opened.
void adopt_unshared_key(CoreState& state);

// Every replacement of this device's client goes through here (a new server,
// start over, restore, linking, account deletion): puts `client` in place
// (none drops it), drops the old store's reader and counts a new generation.
// Lending a client out and back is no replacement.
void replace_device_client(CoreState& state, std::optional<core::net::RelayClient> client);
// Drops the store's writer for good: later posts find it closed.
void close_device_writer(CoreState& state);

// Opens this device's store from the profile again for `server` and puts
// its client in place; when it does not open, no client and the reason kept.
// The caller holds the state lock, so the key is read without a prompt: a
// locked keyring leaves the store closed with kStoreKeyLocked, for the
// person's "Try again".
void reopen_device_store(const AppState& app, CoreState& state, std::string_view server);

// After a relay or room step failed: connection_up is cleared when this
// device's client needs a new connection, so that the next command or loop
// round connects first. True when it was cleared.
bool note_dead_connection(CoreState& state);
// After a connect of this device's client succeeded.
void note_connected(CoreState& state);

// A file waiting to be sent in a room.
struct PictureKind {
  std::string format;         // "PNG", "HEIC", ...
  bool only_as_file = false;  // a format nolvane cannot clean of location and camera data
};

struct PendingAttachment {
  std::optional<PictureKind> picture;
  std::string id;  // 32 lower-case hexadecimal characters
  std::filesystem::path path;
  std::string name;  // display form
  std::uint64_t size = 0;
  bool send_as_file = false;
  // Taken by a message made and not yet sent: it counts toward that
  // message's files, not the next one's.
  bool taken = false;
};

// Pictures fetched for the screens; its rules belong to the picture commands.
struct PictureCache {
  struct Entry {
    Bytes bytes;
    std::uint64_t size = 0;
    std::uint64_t used = 0;
  };
  static constexpr std::uint64_t kLimit = std::uint64_t{1} << 26;  // 64 MiB
  std::map<std::string, Entry> entries;                            // "room/message/index"
  std::uint64_t held = 0;
  std::uint64_t tick = 0;
};

struct WindowState {
  std::optional<std::string> room_in_view;
  std::map<std::string, std::vector<PendingAttachment>> pending;
  PictureCache pictures;
  bool window_focused = true;
};

// CoreState and its lock, shared by the commands, the background loop and
// the long jobs.
struct SharedCore {
  FairMutex mutex;
  CoreState state;
  // Rung when background relay work gives the client back.
  std::condition_variable_any client_back;
};

// The held state lock; released when dropped. Taking it (and taking it
// again after unlock) also waits while background relay work has the client
// (background_has_client), so that nothing meets the client missing midway;
// the lending thread does not wait for itself.
class CoreLock {
 public:
  explicit CoreLock(SharedCore& core) : lock_(core.mutex), core_(&core) { wait_for_background(); }
  CoreLock(SharedCore& core, std::adopt_lock_t) : lock_(core.mutex, std::adopt_lock), core_(&core) {}
  struct ForReading {};
  // Waits for the lock only: for the page's reads through read_store.
  CoreLock(SharedCore& core, ForReading) : lock_(core.mutex), core_(&core) {}

  CoreState& operator*() const { return core_->state; }
  CoreState* operator->() const { return &core_->state; }
  void unlock() { lock_.unlock(); }
  // Waits for the lock again in turn, after unlock.
  void lock() {
    lock_.lock();
    wait_for_background();
  }
  bool owns_lock() const { return lock_.owns_lock(); }
  SharedCore& shared() const { return *core_; }

 private:
  void wait_for_background();

  std::unique_lock<FairMutex> lock_;
  SharedCore* core_;
};

// Marks the calling thread as the one background relay work lent the client
// to (its own takes of the lock do not wait for the client), or no longer.
void set_thread_lends_to_background(bool lends);

// Waits for the lock in turn.
CoreLock lock_app_state(SharedCore& core);
// The same without waiting for a client lent to background work: for the
// page's reads, which then read through the store's reader (read_store),
// and for looks at the state alone.
CoreLock lock_for_reading(SharedCore& core);
// The lock only when it is free and nobody waits; for the kept-error flush.
std::optional<CoreLock> try_lock_app_state(SharedCore& core);
// For the few reading commands that wait out a long job: the lock once
// neither backup_running nor busy is set, released for `every` between looks;
// without limit, since the lending guard always clears its flag.
CoreLock lock_when_idle(SharedCore& core, std::chrono::milliseconds every = std::chrono::milliseconds(50));

struct AppStateOptions {
  const Clock* clock = &default_clock();  // for the stores and relay clients
};

class AppState {
 public:
  // Never fails: a settings file, store key or store that does not open
  // leaves `device` absent with the reason in store_closed_reason, and
  // start-up goes on.
  static std::unique_ptr<AppState> create(std::filesystem::path profile, StoreKeySource& keys,
                                          const AppStateOptions& options = {});

  const std::filesystem::path& profile() const { return profile_; }
  const std::shared_ptr<SharedCore>& core() const { return core_; }
  // What `create` opened the store with; commands that reopen it for a new
  // server use the same. Both outlive the state (start-up's contract).
  StoreKeySource& store_keys() const { return keys_; }
  // For the quit: the relay waits of this device's and the agents' clients
  // end at once, and none of them connects or asks the relay again (what
  // is queued stays for the next start). Needs no lock: a command that holds
  // it while it waits on the relay ends here.
  void end_relay_waits() const { core_->state.relay_stop->stop(); }
  // Whether that end came, for an HTTP call of its own to the relay's server
  // (the update check) to give up with.
  std::function<bool()> relay_quitting() const {
    return [stop = core_->state.relay_stop] { return stop->stopped(); };
  }
  const Clock& clock() const { return clock_; }

  // The window-side state, for a few map operations; never held across a wait.
  std::mutex window_mutex;
  WindowState window;

  std::atomic<std::uint32_t> unread{0};
  std::atomic<bool> notifications_work{true};
  std::atomic<bool> tray_notice_shown{false};
  std::atomic<bool> notify_setting_reported{false};

  // One unlock prompt or quiet try at a time (reopen_after_unlock); taken
  // before the state lock.
  std::mutex unlock_mutex;

  // Each room's posts, taken in the order the page handed them over.
  PostLines post_lines;

  // How long a new computer waits for each frame of its pairing; tests shorten it.
  std::chrono::milliseconds link_frame_wait{300'000};

 private:
  AppState(std::filesystem::path profile, std::shared_ptr<SharedCore> core, StoreKeySource& keys,
           const Clock& clock)
      : profile_(std::move(profile)), core_(std::move(core)), keys_(keys), clock_(clock) {}

  const std::filesystem::path profile_;
  const std::shared_ptr<SharedCore> core_;
  StoreKeySource& keys_;
  const Clock& clock_;
};

// How long a command a person started waits for a client lent to a short job.
inline constexpr std::chrono::seconds kLentWaitLimit{10};
// How long it waits for a client lent to a command's relay work: the relay's
// answer limit and a margin, so that it is not refused as busy meanwhile.
inline constexpr std::chrono::milliseconds kRelayWorkWaitLimit =
    core::net::ConnectionLimits{}.answer + std::chrono::seconds(5);

// For the commands a person starts by hand (posting, asking an agent, the
// file, invitation and room commands): as lock_when_idle, but once `limit`
// has passed on the state's steady clock (kRelayWorkWaitLimit while the
// client is lent to a command's relay work) the lock comes back with the flag
// still set, so that the command's guards answer with the job's text then.
CoreLock lock_when_idle_within(const AppState& app, std::chrono::milliseconds limit = kLentWaitLimit);
// A taker counted in lent_waiters has had its turn, under the held lock.
void end_lent_wait(CoreState& state);

// This device's store is closed only because the keyring holding its key is
// locked (a refused or not yet asked unlock prompt), has no default keyring,
// or went away while it was asked.
bool closed_by_locked_keyring(const CoreState& state);

// When this device's store is closed only because the keyring holding its key
// is locked, reads the key again, which may show the desktop's unlock prompt
// (never under the state lock), and opens the store when the keyring was
// unlocked. A refused prompt changes nothing. Waits its turn for the state
// and for a prompt or quiet try already running, so a click is never lost.
// True when the store was opened here. Only the person's own "Try again"
// calls this: one refusal stands.
bool reopen_after_unlock(AppState& app);
// As reopen_after_unlock, but never prompts and never waits: opens the store
// when the keyring was unlocked meanwhile by other means, as every command
// tries first; while the state is held or a prompt is up it goes on at once.
bool reopen_if_unlocked(AppState& app);

}  // namespace nolvane::app
