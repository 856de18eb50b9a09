#include "app/state.h"

#include <spdlog/spdlog.h>

#include <thread>

#include "app/open_stores.h"
#include "app/settings_file.h"

namespace nolvane::app {

std::string_view default_relay_address() { return NOLVANE_DEFAULT_RELAY; }

void replace_device_client(CoreState& state, std::optional<core::net::RelayClient> client) {
  state.device = std::move(client);
  ++state.device_generation;
}

CoreLock lock_app_state(SharedCore& core) { return CoreLock(core); }

std::optional<CoreLock> try_lock_app_state(SharedCore& core) {
  if (!core.mutex.try_lock()) return std::nullopt;
  return CoreLock(core, std::adopt_lock);
}

CoreLock lock_when_idle(SharedCore& core, std::chrono::milliseconds every) {
  for (;;) {
    CoreLock lock(core);
    if (!lock->backup_running && !lock->busy) return lock;
    lock.unlock();
    std::this_thread::sleep_for(every);
  }
}

std::unique_ptr<AppState> AppState::create(std::filesystem::path profile, StoreKeySource& keys,
                                           const AppStateOptions& options) {
  auto core = std::make_shared<SharedCore>();
  CoreState& state = core->state;
  state.server = std::string(default_relay_address());

  auto server = read_server_setting(profile);
  if (!server) {
    // An unreadable settings file keeps the store closed even when it would
    // open: the person has to repair or remove "app.json".
    state.store_closed_reason = std::move(server.error());
  } else {
    if (*server) state.server = std::move(**server);
    auto device = open_local_store(profile, state.server, keys, *options.clock);
    if (device) {
      state.device.emplace(std::move(*device));
    } else {
      state.store_closed_reason = std::move(device.error());
    }
  }

  if (state.device) {
    auto key = keys.get();
    if (key && *key) {
      AgentConnections agents = open_agent_connections(profile, state.server, **key, *options.clock);
      state.agent_clients = std::move(agents.clients);
      state.agent_errors = std::move(agents.errors);
    }
  }
  if (state.device) {
    spdlog::info("start-up: this device's store is open; relay {}", state.server);
  } else {
    spdlog::warn("start-up: this device's store stays closed: {}", *state.store_closed_reason);
  }
  for (const auto& [agent, why] : state.agent_errors) spdlog::warn("start-up: agent {}: {}", agent, why);
  return std::unique_ptr<AppState>(new AppState(std::move(profile), std::move(core), keys, *options.clock));
}

}  // namespace nolvane::app
