// Where an agent's folders and skills led when it passed the Test: their
// canonical paths, kept in the local setting "agent_tested_paths.<id>"
// beside the setup. The setup's fingerprint names the path texts only, so a
// folder renamed and replaced by a link to another would keep its pass; the
// run gate compares these with today's targets as well.
// Reads and writes the store on the caller's thread; only path_targets
// resolves paths on disk.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/agent/records.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::core::agent {

inline constexpr std::string_view kTestedPathsPrefix = "agent_tested_paths.";

// Each folder's and skill's path text → its canonical path today; none for
// a path that does not resolve.
using PathTargets = std::map<std::string, std::optional<std::string>, std::less<>>;
PathTargets path_targets(const AgentSetup& setup);

[[nodiscard]] expected<void, std::string> save_tested_paths(store::Store& store, std::string_view agent,
                                                            const PathTargets& targets);

// When the agent's setup goes.
[[nodiscard]] expected<void, std::string> forget_tested_paths(store::Store& store, std::string_view agent);

// True when `targets` are those of exactly the folders and skills of
// `setup`: a caller that resolved them without the state lock checks that
// the setup did not change meanwhile.
bool targets_are_of(const PathTargets& targets, const AgentSetup& setup);

// Whether every folder and skill of `setup`, resolved into `today` by
// path_targets (which may wait on a stalled disk: never under the state
// lock), leads to where it did at the Test. False when nothing was kept for a
// setup that has any, and for targets of another setup.
[[nodiscard]] expected<bool, std::string> tested_paths_hold(const store::Store& store, std::string_view agent,
                                                            const AgentSetup& setup,
                                                            const PathTargets& today);

// Whether this computer may run `setup`: it is the very setup that passed
// the Test here (its fingerprint) and its folders and skills still lead
// where they did then (tested_paths_hold with `today`). The run gate and the
// screens that say an agent needs a Test both ask this.
[[nodiscard]] expected<bool, std::string> setup_tested_here(const store::Store& store, std::string_view agent,
                                                            const AgentSetup& setup,
                                                            const PathTargets& today);

}  // namespace nolvane::core::agent
