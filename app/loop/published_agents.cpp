/*
 * Asks the relay for the person's devices, keeps the agents among them in the store, and emits
 * `changed` when the shown list differs. The request goes out under the state lock; its answer is
 * then polled for, the lock taken anew for each look and given up between looks. The client's mark
 * ties the answer to the client that was asked. `published_agents_refreshing` and
 * `published_agents_asked_at`, both under that lock, keep due-checks from starting overlapping
 * refreshes.
 */
#include "app/loop/published_agents.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "app/loop/exchange_common.h"
#include "app/loop/post_sender.h"
#include "app/support/guards.h"
#include "base/scope_exit.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/directory.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app {

// Identities that do not parse are dropped, not reported. The sort lets the caller compare lists
// with ==, whatever order the answer came in.
std::vector<std::string> agents_of_person(std::vector<std::string> identities, std::string_view person) {
  std::erase_if(identities, [&](const std::string& identity) {
    auto parsed = proto::parse_identity(identity);
    return !parsed || !parsed->is_agent() || parsed->person() != person;
  });
  std::ranges::sort(identities);
  return identities;
}

void refresh_published_agents(AppHandle& app) {
  SharedCore& core = *app.state.core();
  // Cleared however this ends, with every lock below let go by then.
  const ScopeExit ended([&core] { lock_app_state(core)->published_agents_refreshing = false; });
  std::string person;
  std::uint64_t request = 0;
  detail::ClientMark mark{};
  {
    CoreLock lock = lock_app_state(core);
    // Set here too, since a direct call does not pass through the due-check.
    lock->published_agents_refreshing = true;
    lock->published_agents_asked_at = app.state.clock().steady_now();
    if (!lock->device || !lock->connection_up) return;
    auto store = commands::store_of_state(*lock);
    if (!store) return;
    auto me = commands::require_identity(**store);
    if (!me) return;
    person = std::move(*me);
    auto sent = lock->device->send_parked("personDevices", core::net::person_devices_request(person));
    if (!sent) {
      spdlog::debug("the own agents could not be asked for: {}", sent.error().to_string());
      return;
    }
    request = *sent;
    mark = detail::mark_of(*lock->device);
  }
  for (;;) {
    // No lock is held while sleeping. The wait has no time limit of its own: it ends with an
    // answer, an error, a replaced client or a sleep cut short.
    if (!app.pools.sleep_for(kPostAnswerLook)) return;
    std::optional<CoreLock> lock = detail::relock_same_client(core, mark);
    if (!lock) return;
    auto answer = (*lock)->device->parked_answer(request);
    // A result holding no answer means it is still on its way.
    if (answer && !*answer) continue;
    if (!answer) {
      spdlog::debug("the own agents were not listed: {}", answer.error().to_string());
      return;
    }
    auto listed = core::net::person_devices_of_answer(person, **answer);
    if (!listed) {
      spdlog::debug("the own agents were not listed: {}", listed.error().to_string());
      return;
    }
    auto store = commands::store_of_state(**lock);
    if (!store) return;
    std::vector<std::string> agents = agents_of_person(std::move(*listed), person);
    // None kept differs from an empty list kept: a first empty answer is written below, but emits
    // nothing.
    auto kept = core::store::own_published_agents(**store);
    if (kept && *kept == agents) return;
    // The rows read none kept as none published: a first list of none
    // changes nothing shown.
    const bool shown = !kept || kept->value_or(std::vector<std::string>()) != agents;
    if (auto written = core::store::set_own_published_agents(**store, std::move(agents)); !written) {
      spdlog::warn("the own agents could not be kept: {}", written.error().message());
      return;
    }
    lock->unlock();
    if (shown) emit_event(app, "changed", json::Value());
    return;
  }
}

void refresh_published_agents_when_due(AppHandle& app, CoreState& state) {
  const auto now = app.state.clock().steady_now();
  if (state.published_agents_refreshing) return;
  // Counted from the start of the last refresh, even a failed one: after a start at 0 s, a read at
  // 59 s starts none and one at 60 s does.
  if (state.published_agents_asked_at && now - *state.published_agents_asked_at < kPublishedAgentsFresh)
    return;
  // Marked before the task runs, so that the next read meanwhile starts none.
  state.published_agents_refreshing = true;
  state.published_agents_asked_at = now;
  app.pools.spawn([&app] { refresh_published_agents(app); });
}

}  // namespace nolvane::app
