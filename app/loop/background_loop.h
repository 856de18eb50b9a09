// The background loop: the one long task that keeps this device connected
// to the relay and in step with it. Each cycle starts one second after the
// previous one ended (a plain sleep, never a fixed rate), or sooner when a
// relay notice the cycle acts on arrives meanwhile (it rings the loop's
// bell; any number of rings before a cycle starts make one cycle), and is
// either a
// connected cycle (sync when called for, then the exchange, the seams and
// the notifications) or a reconnect cycle (connect when due by
// reconnect_delay, then always a pass and the same steps).
//
// The state lock is held from the look at connection_up through the connect
// and the sync pass, and released for the exchange, the seams and the
// notifications. The pass lets go of it between its requests: rooms that
// queued notices name past their place are read first, and their `changed`
// and notifications sent with the lock free for the page's read; then the
// sweep, which before each room's read and confirm lets a command that
// waits for the state go first (the page's read after `changed`) and reads
// and hands on in the same way the rooms notices named meanwhile. When the
// client is lent, replaced or disconnected at such a hand-over, the pass
// stops there, tells what it found, and owes a sweep to the next connected
// cycle; a pass that fails tells what it found too, beside its error. A pass
// that only notices start reads and confirms only the rooms they named; the
// loop sweeps every room when it has not yet with this client or since its
// last connect, and otherwise when a pass starts anyway (notices, the
// directory's refresh) once kSweepEvery has passed since the last sweep, or
// after a sweep that failed (core::net::SweepTimes): a room whose notice
// was lost is read by that sweep, a busy room costs no reads of the quiet
// ones, and an idle client makes no pass at all. The loop's own connection state
// lives on its thread only; the forwarder gets it by reference. Time comes
// from the injected clock and the sleep is a function, so tests move time
// and never wait.
//
// A relay that refuses this device (close code 4401) gets one "this device
// could not sign in: …" event; the loop then keeps cycling without
// connecting until a new device client (replace_device_client) or a command
// that connects (connection_up) lets it go on.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/answering/auto_task.h"
#include "app/backup/backup_upkeep.h"
#include "app/loop/event_forwarder.h"
#include "app/state.h"
#include "app/support/app_handle.h"
#include "app/support/desktop_notifications.h"
#include "app/support/reconnect.h"
#include "base/clock.h"
#include "core/sync/sweep_times.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app {

class BackgroundLending;

// A failure text, none when the agents were in order; runs under the lock.
std::optional<std::string> forget_removed_agents(CoreState& state, const std::filesystem::path& profile);
void upkeep_agent_sessions(AppHandle& app);
void flush_waiting_posts(AppHandle& app);
void answering_worker(AppHandle& app);

// The steps the loop calls, replaceable by tests; each defaults to the
// function of the same name (exchange: exchange_with_own_devices, show:
// show_notifications).
struct LoopSteps {
  std::function<void(AppHandle&)> finish_restore_files;
  std::function<void(AppHandle&)> share_recovery_key;
  std::function<std::optional<std::string>(CoreState&, const std::filesystem::path&)> forget_removed_agents;
  std::function<void(AppHandle&)> exchange;
  std::function<void(AppHandle&)> upkeep_agent_sessions;
  std::function<void(AppHandle&)> flush_waiting_posts;
  std::function<void(AppHandle&, const std::vector<Notification>&)> show;
  std::function<void(AppHandle&)> answering_worker;
  std::function<void(AppHandle&)> auto_answer_task;
  std::function<void(AppHandle&)> backup_upkeep;
  std::function<void(AppHandle&)> thinning_upkeep;
  // After each connect of the loop, on a task of its own.
  std::function<void(AppHandle&)> refresh_published_agents;
};
LoopSteps default_loop_steps();

// The longest wait between two cycles.
inline constexpr std::chrono::seconds kCyclePause{1};
// How often a connected cycle looks for outbox rows left waiting.
inline constexpr std::chrono::seconds kOutboxLook{60};
// How often a pass that notices start sweeps every room; in between it reads
// and confirms only the rooms the notices named.
inline constexpr std::chrono::seconds kSweepEvery = core::net::kSweepEvery;

struct LoopOptions {
  const Clock* clock = &default_clock();  // monotonic and wall time
  // Rung by this device's client when a notice the cycle acts on arrives;
  // a new one of the task pools when empty.
  std::shared_ptr<TaskPools::Bell> bell;
  // Waits up to the pause; false once the program is ending. The task
  // pool's sleep, ended early by the bell, when empty.
  std::function<bool(std::chrono::milliseconds)> sleep;
  std::chrono::milliseconds pause = kCyclePause;
  // Starts a detached task. The task pool's spawn when empty.
  std::function<void(std::function<void()>)> spawn;
  RandomFill random;  // the system's random source when empty
  LoopSteps steps = default_loop_steps();
};

class BackgroundLoop {
 public:
  // The loop's own state starts now: next_attempt is the clock's now.
  BackgroundLoop(AppHandle& app, LoopOptions options = {});

  // Sleep, cycle, until the sleep says stop. A cycle that throws is logged
  // and the loop goes on.
  void run();
  // One cycle, without its sleep.
  void cycle();

  const LoopConnection& connection() const { return connection_; }
  bool was_connected() const { return was_connected_; }

 private:
  void connected_cycle(CoreLock& lock);
  void reconnect_cycle(CoreLock& lock);
  // The back-off starts over; an outage ends with "connected again".
  void connected_again();
  // The sweep's session: the client in place and its connects (whoever
  // made them).
  static core::net::SweepTimes::Session sweep_session(const CoreState& state);
  std::vector<Notification> pass(CoreLock& lock, core::net::Sweep sweep);
  core::net::RelayClient* give_way(CoreLock& lock, BackgroundLending& lent, std::uint64_t generation);
  bool outbox_left_waiting(CoreState& state);
  void forget_agents(CoreState& state);
  void after_lock(const std::vector<Notification>& batch);
  void start_answering();

  AppHandle& app_;
  LoopOptions options_;
  LoopConnection connection_;
  bool was_connected_ = false;
  // The client generation the relay refused with 4401, while it is in place.
  std::optional<std::uint64_t> refused_generation_;
  std::optional<std::chrono::steady_clock::time_point> last_outbox_look_;
  // A pass ended before its sweep was done (the client went away while a
  // command had the state): the next connected cycle sweeps every room.
  bool sweep_owed_ = false;
  // When the last sweep of every room began, with which client and after
  // which connect; a room whose notice was lost waits no longer than the
  // next pass that starts after kSweepEvery.
  core::net::SweepTimes sweeps_;
};

// Starts the loop once on the task pool, for the life of the pools.
void start_background_loop(AppHandle& app, LoopOptions options = {});

}  // namespace nolvane::app
