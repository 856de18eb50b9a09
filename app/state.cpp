#include "app/state.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <thread>

#include "app/local_data.h"
#include "app/open_stores.h"
#include "app/settings_file.h"
#include "base/encoding.h"
#include "core/backup/folder.h"
#include "core/net/store_adapter.h"

namespace nolvane::app {

std::string_view default_relay_address() { return NOLVANE_DEFAULT_RELAY; }

namespace {

// This device's store, once a clear left unfinished has ended: never the
// old copy of a clear that cannot end.
expected<core::net::RelayClient, std::string> open_store_after_clear(const std::filesystem::path& profile,
                                                                     std::string_view server,
                                                                     StoreKeySource& keys,
                                                                     const Clock& clock) {
  if (auto cleared = finish_cut_clear(profile); !cleared)
    return unexpected(std::string(kNotClearedPrefix) + cleared.error());
  return open_local_store(profile, server, keys, clock);
}

// A store kept closed by the OS key store: locked, without a keyring, or
// gone; the person's "Try again" may open it.
bool keyring_reason(std::string_view reason) {
  return reason == kStoreKeyLocked || reason == kStoreKeyNoKeyring || reason == kStoreKeyGone;
}

}  // namespace

void close_device_writer(CoreState& state) {
  if (!state.device_writer) return;
  state.device_writer->closed = true;
  state.device_writer.reset();
}

void replace_device_client(CoreState& state, std::optional<core::net::RelayClient> client) {
  if (client) client->join(state.relay_stop);
  state.device = std::move(client);
  state.connection_lost = false;
  state.device_removed = false;
  state.device_reader.reset();
  close_device_writer(state);
  ++state.device_generation;
  state.recovery_key_to_share.reset();
  adopt_unshared_key(state);
}

void reopen_device_store(const AppState& app, CoreState& state, std::string_view server) {
  // Under the state lock: a prompt here would hold every command up.
  StoreKeyWithoutPrompt quiet(app.store_keys());
  auto opened = open_store_after_clear(app.profile(), server, quiet, app.clock());
  if (opened) {
    replace_device_client(state, std::move(*opened));
    state.store_closed_reason.reset();
  } else {
    replace_device_client(state, std::nullopt);
    state.store_closed_reason = std::move(opened.error());
  }
}

void adopt_unshared_key(CoreState& state) {
  if (!state.device) return;
  auto store = core::net::store_of(*state.device, "the recovery key");
  if (!store) return;
  auto text = core::backup::local_setting_text(**store, kUnsharedKeySetting);
  if (!text || !*text) return;
  if (auto sealed = base64_decode(**text)) state.recovery_key_to_share = std::move(*sealed);
}

bool note_dead_connection(CoreState& state) {
  if (!state.device || !state.device->needs_reconnect()) return false;
  state.connection_up = false;
  state.connection_lost = true;
  return true;
}

void note_connected(CoreState& state) {
  state.connection_up = true;
  ++state.connects;
  state.device_removed = false;
  state.connection_lost = false;
  state.connect_asked = false;
}

namespace {

thread_local bool t_lends_to_background = false;

}  // namespace

void set_thread_lends_to_background(bool lends) { t_lends_to_background = lends; }

void CoreLock::wait_for_background() {
  if (t_lends_to_background) return;
  CoreState& state = core_->state;
  if (!state.background_has_client) return;
  while (state.background_has_client) {
    ++state.background_waiters;
    core_->client_back.wait(lock_);
    --state.background_waiters;
  }
  ++state.background_turns;
}

CoreLock lock_app_state(SharedCore& core) { return CoreLock(core); }

CoreLock lock_for_reading(SharedCore& core) { return CoreLock(core, CoreLock::ForReading{}); }

std::optional<CoreLock> try_lock_app_state(SharedCore& core) {
  if (!core.mutex.try_lock()) return std::nullopt;
  CoreLock lock(core, std::adopt_lock);
  if (lock->background_has_client && !t_lends_to_background) return std::nullopt;
  return lock;
}

void end_lent_wait(CoreState& state) {
  --state.lent_waiters;
  ++state.lent_turns;
}

namespace {

bool lent_out(const CoreState& state) { return state.backup_running || state.busy; }

// The lock once the client is back, or at once when `over` says the wait is.
template <typename Over>
CoreLock lock_when_returned(SharedCore& core, std::chrono::milliseconds every, Over over) {
  bool waiting = false;
  for (;;) {
    CoreLock lock(core);
    if (!lent_out(*lock) || over(*lock)) {
      if (waiting) end_lent_wait(*lock);
      return lock;
    }
    if (!waiting) ++lock->lent_waiters;
    waiting = true;
    lock.unlock();
    std::this_thread::sleep_for(every);
  }
}

}  // namespace

CoreLock lock_when_idle(SharedCore& core, std::chrono::milliseconds every) {
  return lock_when_returned(core, every, [](const CoreState&) { return false; });
}

CoreLock lock_when_idle_within(const AppState& app, std::chrono::milliseconds limit) {
  const Clock& clock = app.clock();
  const auto start = clock.steady_now();
  const auto deadline = start + limit;
  const auto relay_deadline = start + std::max<std::chrono::milliseconds>(limit, kRelayWorkWaitLimit);
  return lock_when_returned(*app.core(), std::chrono::milliseconds(50), [&](const CoreState& state) {
    const auto now = clock.steady_now();
    return now >= (state.relay_work_has_client ? relay_deadline : deadline);
  });
}

namespace {

void open_agents(CoreState& state, const std::filesystem::path& profile, StoreKeySource& keys,
                 const Clock& clock) {
  auto key = keys.get();
  if (!key || !*key) return;
  AgentConnections agents = open_agent_connections(profile, state.server, **key, clock);
  state.agent_clients = std::move(agents.clients);
  state.agent_sweeps.clear();
  for (auto& [agent, client] : state.agent_clients) client.join(state.relay_stop);
  state.agent_errors = std::move(agents.errors);
}

bool reopen_unlocked(AppState& app, bool may_prompt) {
  SharedCore& core = *app.core();
  // The person's "Try again" waits its turn, behind a quiet try that has the
  // keyring a moment and behind a command or the loop holding the state, so
  // that the click is never lost. The quiet try runs before every command and
  // never waits: the command must answer, and a later one tries again.
  std::unique_lock prompting(app.unlock_mutex, std::defer_lock);
  if (may_prompt) {
    prompting.lock();
  } else if (!prompting.try_lock()) {
    return false;
  }
  auto take_state = [&] {
    return may_prompt ? std::optional<CoreLock>(lock_app_state(core)) : try_lock_app_state(core);
  };
  {
    auto held = take_state();
    if (!held || !closed_by_locked_keyring(**held)) return false;
    // Saving a new key there would ask for a new keyring: only on the person's try.
    if (!may_prompt && (**held).store_closed_reason == kStoreKeyNoKeyring) return false;
  }
  // The prompt waits on the person; the state stays free meanwhile. The key
  // read here is dropped: opening reads it again, now without a prompt.
  StoreKeyWithoutPrompt quiet(app.store_keys());
  StoreKeySource& keys = may_prompt ? app.store_keys() : quiet;
  std::error_code ec;
  const bool present = std::filesystem::exists(app.profile() / "store.db", ec) || ec;
  expected<std::optional<crypto::SecretBytes>, std::string> key = std::optional<crypto::SecretBytes>();
  if (may_prompt && !present) {
    // A first start's new key is saved here too, where its prompt may wait.
    if (auto made = get_or_make_store_key(keys, true); !made) key = unexpected(std::move(made.error()));
  } else {
    key = keys.get();
  }
  if (!key && keyring_reason(key.error())) {
    if (auto lock = take_state(); lock && closed_by_locked_keyring(**lock))
      (**lock).store_closed_reason = key.error();
    return false;
  }
  std::optional<CoreLock> lock = take_state();
  if (!lock) return false;
  CoreState& state = **lock;
  if (!closed_by_locked_keyring(state)) return false;
  auto opened = open_store_after_clear(app.profile(), state.server, quiet, app.clock());
  if (!opened) {
    state.store_closed_reason = std::move(opened.error());
    return false;
  }
  replace_device_client(state, std::move(*opened));
  state.store_closed_reason.reset();
  open_agents(state, app.profile(), quiet, app.clock());
  spdlog::info("the keyring was unlocked; this device's store is open");
  return true;
}

}  // namespace

bool closed_by_locked_keyring(const CoreState& state) {
  return !state.device && state.store_closed_reason && keyring_reason(*state.store_closed_reason);
}

std::unique_ptr<AppState> AppState::create(std::filesystem::path profile, StoreKeySource& keys,
                                           const AppStateOptions& options) {
  auto core = std::make_shared<SharedCore>();
  CoreState& state = core->state;
  state.server = std::string(default_relay_address());

  // No prompt before the window paints: the page asks for one once it shows.
  StoreKeyWithoutPrompt quiet(keys);
  auto server = read_server_setting(profile);
  if (!server) {
    // An unreadable settings file keeps the store closed even when it would
    // open: the person has to repair or remove "app.json".
    state.store_closed_reason = std::move(server.error());
  } else {
    if (*server) state.server = std::move(**server);
    auto device = open_store_after_clear(profile, state.server, quiet, *options.clock);
    if (device) {
      device->join(state.relay_stop);
      state.device.emplace(std::move(*device));
      adopt_unshared_key(state);
    } else {
      state.store_closed_reason = std::move(device.error());
    }
  }

  if (state.device) open_agents(state, profile, quiet, *options.clock);
  if (state.device) {
    spdlog::info("start-up: this device's store is open; relay {}", state.server);
  } else {
    spdlog::warn("start-up: this device's store stays closed: {}", *state.store_closed_reason);
  }
  for (const auto& [agent, why] : state.agent_errors) spdlog::warn("start-up: agent {}: {}", agent, why);
  return std::unique_ptr<AppState>(new AppState(std::move(profile), std::move(core), keys, *options.clock));
}

bool reopen_after_unlock(AppState& app) { return reopen_unlocked(app, true); }

bool reopen_if_unlocked(AppState& app) { return reopen_unlocked(app, false); }

}  // namespace nolvane::app
