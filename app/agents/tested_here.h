// Whether this computer's agents may run here, for the screens: the setups'
// folders and skills are resolved on disk without the state lock (a stalled
// disk would hold every command), then judged with the store under it by the
// same check as the run gate (setup_tested_here).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "app/support/guards.h"
#include "base/expected.h"
#include "core/agent/records.h"
#include "core/agent/tested_paths.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::agents {

// Each agent's folders and skills as path_targets resolved them.
using AgentTargets = std::map<std::string, core::agent::PathTargets, std::less<>>;

// The readable setups of `agents` whose targets `known` does not hold for
// the setup the store holds now (never resolved, or the setup changed).
std::vector<std::pair<std::string, core::agent::AgentSetup>> setups_to_resolve(
    const core::store::Store& store, const std::vector<std::string>& agents, const AgentTargets& known);

// path_targets of each into `known`; never under the state lock.
void resolve_targets(const std::vector<std::pair<std::string, core::agent::AgentSetup>>& setups,
                     AgentTargets& known);

// setup_tested_here with the agent's targets in `known`; an agent missing
// there counts as one with no folders or skills.
[[nodiscard]] expected<bool, std::string> agent_tested_here(const core::store::Store& store,
                                                            std::string_view agent,
                                                            const core::agent::AgentSetup& setup,
                                                            const AgentTargets& known);

// `body(lock, targets)` under the state lock, once the targets of the agents
// `agents_of(store)` names are resolved for their setups as the store holds
// them under that same lock; resolving happens with the lock let go.
// With `reading`, the lock is lock_for_reading's and `body` reads through
// read_store.
template <typename AgentsOf, typename Body>
auto with_agent_targets(SharedCore& core, AgentsOf&& agents_of, Body&& body, bool reading = false)
    -> decltype(body(std::declval<CoreLock&>(), std::declval<const AgentTargets&>())) {
  AgentTargets targets;
  for (;;) {
    CoreLock lock = reading ? lock_for_reading(core) : lock_app_state(core);
    std::vector<std::pair<std::string, core::agent::AgentSetup>> stale;
    // Through the reader while the client is lent: only the setups are read.
    if (auto store = commands::read_store(*lock))
      stale = setups_to_resolve(store->get(), agents_of(store->get()), targets);
    if (stale.empty()) return body(lock, targets);
    lock.unlock();
    resolve_targets(stale, targets);
  }
}

}  // namespace nolvane::app::agents
