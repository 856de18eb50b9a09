/*
 * Keeps a map of resolved folders and skills in step with the stored setups, so that the slow disk
 * work can be done apart from the store reads. One function lists what is out of date, one
 * resolves it, and one judges an agent with the result.
 */
#include "app/agents/tested_here.h"

#include "core/agent/store_readers.h"

namespace nolvane::app::agents {

std::vector<std::pair<std::string, core::agent::AgentSetup>> setups_to_resolve(
    const core::store::Store& store, const std::vector<std::string>& agents, const AgentTargets& known) {
  std::vector<std::pair<std::string, core::agent::AgentSetup>> out;
  for (const std::string& agent : agents) {
    auto setup = core::agent::read_agent_setup(store, agent);
    // A setup that does not read is the reader's to report.
    if (!setup) continue;
    auto held = known.find(agent);
    // An agent not in the map is compared with empty targets, so a setup without folders or skills
    // needs no resolving.
    const bool current = held != known.end() ? core::agent::targets_are_of(held->second, *setup)
                                             : core::agent::targets_are_of({}, *setup);
    if (!current) out.emplace_back(agent, std::move(*setup));
  }
  return out;
}

void resolve_targets(const std::vector<std::pair<std::string, core::agent::AgentSetup>>& setups,
                     AgentTargets& known) {
  // Replaces old targets; keeping them would leave the setup listed as stale and
  // with_agent_targets looping.
  for (const auto& [agent, setup] : setups) known.insert_or_assign(agent, core::agent::path_targets(setup));
}

expected<bool, std::string> agent_tested_here(const core::store::Store& store, std::string_view agent,
                                              const core::agent::AgentSetup& setup,
                                              const AgentTargets& known) {
  auto held = known.find(agent);
  return core::agent::setup_tested_here(store, agent, setup,
                                        held != known.end() ? held->second : core::agent::PathTargets{});
}

}  // namespace nolvane::app::agents
