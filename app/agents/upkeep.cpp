#include "app/agents/upkeep.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/report_hook.h"
#include "app/support/readable_texts.h"
#include "app/support/reconnect.h"
#include "base/scope_exit.h"
#include "core/sync/sweep_times.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::agents {
namespace {

// Back into the map, with its sweep times, unless the claim on it was taken
// away meanwhile.
void put_back(CoreState& state, const std::string& id, core::net::RelayClient client,
              const core::net::SweepTimes& sweeps) {
  if (!state.agents_in_upkeep.erase(id)) return;
  if (state.agent_clients.contains(id)) return;
  state.agent_clients.emplace(id, std::move(client));
  state.agent_sweeps.insert_or_assign(id, sweeps);
}

void keep_one(AppHandle& app, const std::string& id) {
  SharedCore& core = *app.state.core();
  const Clock& clock = app.state.clock();
  std::optional<core::net::RelayClient> client;
  core::net::SweepTimes sweeps;
  bool connect = false;
  {
    CoreLock lock = lock_app_state(core);
    auto held = lock->agent_clients.find(id);
    if (held == lock->agent_clients.end()) return;
    // Its deletion claims it while the relay is waited for; the next round
    // comes back to it if the deletion failed.
    if (lock->agents_in_use.contains(id)) return;
    connect = !lock->agents_with_session.contains(id) || held->second.needs_reconnect();
    if (connect) {
      auto backoff = lock->agent_backoff.find(id);
      if (backoff != lock->agent_backoff.end() && clock.steady_now() < backoff->second.next_attempt) return;
    } else if (!held->second.has_events()) {
      return;
    }
    client.emplace(std::move(held->second));
    lock->agent_clients.erase(held);
    lock->agents_in_upkeep.insert(id);
    if (auto kept = lock->agent_sweeps.find(id); kept != lock->agent_sweeps.end()) sweeps = kept->second;
  }
  // Notices that came while the link was down are lost: the pass after a
  // connect sweeps every room.
  if (connect) sweeps.reset();
  // Back home however this ends: a client left out after a throw would keep
  // the agent from working, and its deletion waiting, until a restart.
  bool home = false;
  const ScopeExit after_fault([&] {
    if (home) return;
    client->mark_dead();
    put_back(*lock_app_state(core), id, std::move(*client), sweeps);
  });
  if (connect) {
    if (auto connected = client->connect(); !connected) {
      CoreLock lock = lock_app_state(core);
      lock->agents_with_session.erase(id);
      AgentBackoff& backoff = lock->agent_backoff[id];
      backoff.failures += 1;
      backoff.next_attempt = clock.steady_now() + reconnect_delay(backoff.failures);
      // The quit's own end of the wait is no fault of the agent's.
      if (!lock->relay_stop->stopped()) {
        std::string text =
            readable_if_open(*lock, "an agent could not sign in: " + connected.error().to_string());
        if (backoff.failures == 1) hook::report_error(text);
        lock->agent_errors[id] = std::move(text);
      }
      put_back(*lock, id, std::move(*client), sweeps);
      home = true;
      return;
    }
  }
  // A pass its notices start reads and confirms the rooms they name; every
  // room is swept as the device's loop sweeps its own.
  const core::net::Sweep sweep = sweeps.next({}, clock.steady_now());
  sweeps.begin(sweep, {}, clock.steady_now(), *client);
  auto synced = core::net::sync_pass(*client, sweep);
  sweeps.end(!synced, &*client);
  // A pass that lost the link leaves it to the next cycle's connect, as the
  // device's loop does; the link may not know it is gone yet.
  if (!synced && core::net::connection_lost(*client, synced.error())) client->mark_dead();
  CoreLock lock = lock_app_state(core);
  lock->agents_with_session.insert(id);
  lock->agent_backoff.erase(id);
  if (!synced && lock->relay_stop->stopped()) {
    // Ended by the quit: nothing to tell, and the agent's last error stands.
  } else if (!synced) {
    std::string text =
        readable_if_open(*lock, "an agent's rooms could not be read: " + synced.error().to_string());
    auto kept = lock->agent_errors.find(id);
    if (kept == lock->agent_errors.end() || kept->second != text) hook::report_error(text);
    lock->agent_errors[id] = std::move(text);
  } else {
    lock->agent_errors.erase(id);
  }
  put_back(*lock, id, std::move(*client), sweeps);
  home = true;
}

}  // namespace

void upkeep_agent_sessions(AppHandle& app) {
  std::vector<std::string> ids;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    for (const auto& [id, client] : lock->agent_clients) ids.push_back(id);
  }
  for (const std::string& id : ids) keep_one(app, id);
}

}  // namespace nolvane::app::agents
