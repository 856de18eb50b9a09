#include "app/loop/background_loop.h"

#include <spdlog/spdlog.h>

#include <exception>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include "app/agents/provider_statements.h"
#include "app/agents/removal.h"
#include "app/agents/upkeep.h"
#include "app/answering/worker.h"
#include "app/loop/exchange.h"
#include "app/loop/post_sender.h"
#include "app/loop/post_uploads.h"
#include "app/loop/published_agents.h"
#include "app/notify/notifications.h"
#include "app/open_stores.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "core/net/error.h"
#include "core/net/store_adapter.h"
#include "core/store/outbox.h"
#include "core/store/rooms.h"
#include "core/sync/sync_pass.h"
#include "crypto/random.h"

namespace nolvane::app {

std::optional<std::string> forget_removed_agents(CoreState& state, const std::filesystem::path& profile) {
  return agents::forget_removed_agents(state, profile);
}
void upkeep_agent_sessions(AppHandle& app) { agents::upkeep_agent_sessions(app); }
void flush_waiting_posts(AppHandle& app) { agents::state_agent_providers(app); }
void answering_worker(AppHandle& app) { answering::answering_worker(app); }

LoopSteps default_loop_steps() {
  LoopSteps steps;
  steps.finish_restore_files = finish_restore_files;
  steps.share_recovery_key = share_recovery_key;
  steps.forget_removed_agents = forget_removed_agents;
  steps.exchange = [](AppHandle& app) { exchange_with_own_devices(app); };
  steps.upkeep_agent_sessions = upkeep_agent_sessions;
  steps.flush_waiting_posts = flush_waiting_posts;
  steps.show = show_notifications;
  steps.answering_worker = answering_worker;
  steps.auto_answer_task = auto_answer_task;
  steps.backup_upkeep = backup_upkeep;
  steps.thinning_upkeep = thinning_upkeep;
  steps.refresh_published_agents = refresh_published_agents;
  return steps;
}

BackgroundLoop::BackgroundLoop(AppHandle& app, LoopOptions options)
    : app_(app), options_(std::move(options)) {
  if (!options_.bell) options_.bell = app.pools.make_bell();
  if (!options_.sleep) {
    options_.sleep = [&pools = app.pools, bell = options_.bell](std::chrono::milliseconds d) {
      return pools.sleep_for(d, *bell);
    };
  }
  if (!options_.spawn) {
    options_.spawn = [&pools = app.pools](std::function<void()> task) { pools.spawn(std::move(task)); };
  }
  if (!options_.random) {
    options_.random = [](std::span<std::uint8_t> out) { return crypto::fill_random(out); };
  }
  connection_.next_attempt = options_.clock->steady_now();
}

void BackgroundLoop::run() {
  while (options_.sleep(options_.pause)) {
    try {
      cycle();
    } catch (const std::exception& e) {
      spdlog::error("background loop: a cycle failed: {}", e.what());
    }
  }
}

void BackgroundLoop::cycle() {
  options_.steps.finish_restore_files(app_);
  options_.steps.share_recovery_key(app_);
  CoreLock lock = lock_app_state(*app_.state.core());
  // Whichever client is in place now (a new one after a replacement) wakes
  // the loop from here on.
  if (lock->device) lock->device->set_notice_waker([bell = options_.bell] { bell->ring(); });
  lock->wake_loop = [bell = options_.bell] { bell->ring(); };
  if (lock->connection_up) {
    connected_cycle(lock);
  } else {
    reconnect_cycle(lock);
  }
}

void BackgroundLoop::connected_cycle(CoreLock& lock) {
  // Connected again (a command connected): a refusal no longer holds, and
  // an outage is over as after the loop's own connect.
  refused_generation_.reset();
  if (lock->device && !lock->device->needs_reconnect()) {
    // Whoever connected, a later loss is announced.
    was_connected_ = true;
    connected_again();
  }
  set_arrival_baseline(*lock);

  std::vector<Notification> batch;
  if (lock->device) {
    core::net::RelayClient& client = *lock->device;
    std::vector<std::string> lost = client.pending_events();
    if (!lost.empty() && !client.needs_reconnect()) {
      // Problems a command queued on a live connection (a restore's): each
      // is told, not only the first, and the connection stays.
      for (std::string& text : lost) hook::report_error(readable_if_open(*lock, std::move(text)));
      lost.clear();
    }
    // A command's request may have met the close and left nothing queued:
    // a dead connection is an outage all the same, or nobody reconnects.
    if (lost.empty() && client.needs_reconnect()) lost.emplace_back(kConnectionLost);
    if (!lost.empty()) {
      // One failure is enough to start the outage; the rest say the same.
      batch = core_event_forwarder(app_, *lock, unexpected(readable_if_open(*lock, std::move(lost.front()))),
                                   connection_, *options_.clock, options_.random);
    } else if (client.directory_refresh_due() || sweep_owed_ || sweeps_.forced(sweep_session(*lock)) ||
               (client.has_events() && sweeps_.due(sweep_session(*lock), options_.clock->steady_now()))) {
      batch = pass(lock, core::net::Sweep::Every);
    } else if (client.has_events()) {
      batch = pass(lock, core::net::Sweep::Noticed);
    } else if (outbox_left_waiting(*lock)) {
      spdlog::debug("background loop: a pass for outbox rows left waiting");
      batch = pass(lock, core::net::Sweep::Every);
    }
  }
  // A post whose files wait for the relay is its room's sender's to upload.
  if (lock->device && lock->connection_up) start_upload_senders(app_, *lock);
  start_senders_for_taken_posts(app_, *lock);
  forget_agents(*lock);
  lock.unlock();

  after_lock(batch);
  start_answering();
  options_.steps.backup_upkeep(app_);
  options_.steps.thinning_upkeep(app_);
}

void BackgroundLoop::connected_again() {
  connection_.attempts = 0;
  connection_.next_attempt = options_.clock->steady_now();
  if (connection_.outage) {
    connection_.outage = false;
    emit_connection(app_, "connected", kConnectedAgain);
  }
}

void BackgroundLoop::reconnect_cycle(CoreLock& lock) {
  const auto now = options_.clock->steady_now();
  if (was_connected_ && !connection_.outage) {
    // Something other than the forwarder cleared connection_up.
    connection_.outage = true;
    connection_.attempts = 0;
    connection_.next_attempt = now;
    emit_connection(app_, "reconnecting", kConnectionLost);
  }
  if (!lock->device) return;
  {
    auto store = core::net::store_of(*lock->device, "connecting this device");
    if (!store) return;
    auto keys = this_device_keys(**store);
    if (!keys || !*keys) return;
  }
  // Refused with this very client: wait for a new one rather than ask again.
  if (refused_generation_ == lock->device_generation) return;
  // A post waits for this connect: no back-off holds it.
  if (std::exchange(lock->connect_asked, false)) connection_.next_attempt = now;
  if (now < connection_.next_attempt) return;
  // A command's connect runs meanwhile; the next cycle sees what it met.
  if (lock->connecting) return;

  // The relay's waits run with the lock let go: a relay that accepts and
  // never answers holds up only this loop, not the commands.
  auto connected = commands::connect_letting_go(lock);
  if (connected && !*connected) return;  // the client went away meanwhile
  if (!connected) {
    if (connected.error().close_code() == core::net::kCloseUnknownDevice) {
      refused_generation_ = lock->device_generation;
      const std::string text = connect_failure_text(*lock, connected.error());
      spdlog::warn("background loop: the relay refused this device; waiting for a new client");
      emit_connection(app_, "removed", text);
      // The posts that waited are told as not sent (note_connect_failed).
      emit_event(app_, "changed", json::Value());
      return;
    }
    if (!connection_.outage) {
      connection_.outage = true;
      emit_connection(app_, "reconnecting", kConnectionLost);
    }
    if (connection_.attempts < std::numeric_limits<std::uint32_t>::max()) ++connection_.attempts;
    // From the attempt's end: it may have waited out the open limit.
    connection_.next_attempt =
        options_.clock->steady_now() + reconnect_delay(connection_.attempts, options_.random);
    return;
  }
  was_connected_ = true;
  connected_again();
  set_arrival_baseline(*lock);
  std::vector<Notification> batch = pass(lock, core::net::Sweep::Every);
  // A post whose files wait for the relay is its room's sender's to upload.
  if (lock->device && lock->connection_up) start_upload_senders(app_, *lock);
  start_senders_for_taken_posts(app_, *lock);
  forget_agents(*lock);
  lock.unlock();

  after_lock(batch);
  {
    CoreLock again = lock_app_state(*app_.state.core());
    again->drafts_waiting = true;
    again->work_waiting = true;
  }
  start_answering();
  if (options_.steps.refresh_published_agents) {
    options_.spawn([&app = app_, step = options_.steps.refresh_published_agents] { step(app); });
  }
}

core::net::SweepTimes::Session BackgroundLoop::sweep_session(const CoreState& state) {
  return {state.device_generation, state.connects};
}

std::vector<Notification> BackgroundLoop::pass(CoreLock& lock, core::net::Sweep sweep) {
  // A send on its way is waited for with the lock let go, not in a flush.
  commands::await_parked_sends(lock);
  if (!lock->device || !lock->connection_up) return {};
  // The pass's requests run with the client lent and the lock let go: a
  // relay that stops answering holds up the pass, not the page's reads.
  BackgroundLending lent(lock);
  if (!lent.lent()) return {};
  sweep_owed_ = false;
  const std::uint64_t generation = lock->device_generation;
  sweeps_.begin(sweep, sweep_session(*lock), options_.clock->steady_now(), lent.client());
  // Whether the pass took a step since it last sent `changed`: each of the
  // sweep's give-ways follows one, the one right after a show none.
  bool stepped = false;
  // Between requests the client is back in the state, for whoever waits for
  // it and for what the page is told; each of these starts and ends with
  // the lock let go.
  const auto step_aside = [&] {
    lock.lock();
    lent.give_back();
    return give_way(lock, lent, generation);
  };
  // What rooms read ahead of the rest brought reaches the page now; its
  // read goes before the pass's next request.
  auto show_read = [&](const core::net::SyncReport& read) {
    lock.lock();
    lent.give_back();
    const std::vector<Notification> batch = forward_pass_part(app_, *lock, read);
    stepped = false;
    lock.unlock();
    options_.steps.show(app_, batch);
    lock.lock();
    return give_way(lock, lent, generation);
  };
  core::net::SyncPass run(sweep);
  auto finished = [&]() -> expected<core::net::SyncReport, core::net::NetError> {
    lock.unlock();
    NV_TRY(bool noticed, run.read_noticed_rooms(lent.client()));
    core::net::RelayClient* client = noticed ? show_read(run.report()) : step_aside();
    if (client == nullptr) return run.report();
    return run.finish(
        *client,
        [&] {
          stepped = true;
          return step_aside();
        },
        show_read);
  };
  auto report = finished();
  if (!lock.owns_lock()) lock.lock();
  lent.give_back();
  sweeps_.end(!report, lock->device ? &*lock->device : nullptr);
  if (report && sweep_owed_) {
    spdlog::debug("background loop: the client changed during a pass; another one follows");
    return forward_stopped_pass(app_, *lock, *report, stepped ? Since::Steps : Since::Nothing);
  }
  // What a failed pass found is told as a stopped pass's: the Welcomes it
  // took from the client are held nowhere else, and a room's new sync error
  // reaches the page.
  if (!report) {
    const std::map<std::string, std::string> errors_before = lock->room_sync_errors;
    report_sync_findings(*lock, run.report(), PassEnd::Stopped);
    if (lock->room_sync_errors != errors_before) emit_event(app_, "changed", json::Value());
  }
  // A close or time-out met mid-pass may leave the client looking alive;
  // marked dead, the forwarder treats it as the outage it is.
  if (!report && lock->device && core::net::connection_lost(*lock->device, report.error())) {
    lock->device->mark_dead();
  }
  // A pass of the noticed rooms settles their sync errors only; the other
  // rooms' wait for the next sweep of every room.
  PassEnd end = PassEnd::Whole;
  if (report && sweep == core::net::Sweep::Noticed) {
    for (const std::string& room : run.rooms_stepped()) lock->room_sync_errors.erase(room);
    end = PassEnd::Stopped;
  }
  SyncOutcome outcome =
      report ? SyncOutcome(std::move(*report))
             : SyncOutcome(unexpected(readable_if_open(*lock, "sync failed: " + report.error().to_string())));
  return core_event_forwarder(app_, *lock, std::move(outcome), connection_, *options_.clock, options_.random,
                              end);
}

core::net::RelayClient* BackgroundLoop::give_way(CoreLock& lock, BackgroundLending& lent,
                                                 std::uint64_t generation) {
  // Whoever waits for the state or the client has it now, in turn; a post
  // taken meanwhile goes between the pass's requests.
  lent.let_waiters_in();
  start_senders_for_taken_posts(app_, *lock);
  if (!lock->device || lock->device_generation != generation || !lock->connection_up || !lent.take()) {
    sweep_owed_ = true;
    lock.unlock();
    return nullptr;
  }
  lock.unlock();
  return &lent.client();
}

bool BackgroundLoop::outbox_left_waiting(CoreState& state) {
  const auto now = options_.clock->steady_now();
  if (last_outbox_look_ && now - *last_outbox_look_ < kOutboxLook) return false;
  last_outbox_look_ = now;
  auto store = core::net::store_of(*state.device, "looking at the outbox");
  if (!store) return false;
  auto wall = read_clock_ms(*options_.clock);
  if (!wall) return false;
  auto rooms = core::store::room_ids(**store);
  if (!rooms) {
    spdlog::debug("background loop: the rooms could not be listed: {}", rooms.error().message());
    return false;
  }
  for (const std::string& room : *rooms) {
    // A room's sender sends what waits there, or hands it on.
    if (state.rooms_sending.contains(room)) continue;
    // The pass sends nothing into a room that is gone.
    auto state = core::store::room_state(**store, room);
    if (!state || state->gone()) continue;
    auto rows = core::store::waiting_outbox_rows(**store, room);
    if (!rows) continue;
    for (const auto& row : *rows) {
      // A row held by a posting limit waits for its time on purpose.
      if (!row.waiting_until || *row.waiting_until <= *wall) return true;
    }
  }
  return false;
}

void BackgroundLoop::forget_agents(CoreState& state) {
  if (auto failure = options_.steps.forget_removed_agents(state, app_.state.profile())) {
    hook::report_error(readable_if_open(state, std::move(*failure)));
  }
}

void BackgroundLoop::after_lock(const std::vector<Notification>& batch) {
  options_.steps.exchange(app_);
  options_.steps.upkeep_agent_sessions(app_);
  options_.steps.flush_waiting_posts(app_);
  options_.steps.show(app_, batch);
}

void BackgroundLoop::start_answering() {
  options_.spawn([&app = app_, worker = options_.steps.answering_worker] { worker(app); });
  {
    CoreLock lock = lock_app_state(*app_.state.core());
    // Two passes at once could claim or answer one request twice.
    if (lock->auto_answer_running) return;
    lock->auto_answer_running = true;
  }
  options_.spawn([&app = app_, task = options_.steps.auto_answer_task, core = app_.state.core()] {
    struct Clear {
      SharedCore& core;
      ~Clear() {
        CoreLock lock = lock_app_state(core);
        lock->auto_answer_running = false;
      }
    } clear{*core};
    task(app);
  });
}

void start_background_loop(AppHandle& app, LoopOptions options) {
  app.pools.spawn([&app, options = std::move(options)]() mutable {
    BackgroundLoop loop(app, std::move(options));
    loop.run();
  });
}

}  // namespace nolvane::app
