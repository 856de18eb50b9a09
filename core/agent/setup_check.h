// The checks an agent's setup passes before it is saved, and the checks a
// run's tools and limits pass before a run is prepared. The two tool checks
// share their rules but keep their own order, so that each reports the
// fault its screen expects first. The setup check reads the file system
// (folders resolved, SKILL.md looked for) and changes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/agent/records.h"

namespace nolvane::core::agent {

// The longest run the relay allows, in seconds.
inline constexpr std::uint64_t kMaxRunSecs = 3600;

// Folders, skills, their overlaps (on canonical paths), tools, then limits;
// the first rule broken gives its text ("folder not found: ...", "{} is
// given twice", "tool {}: no command", "the time limit must be at most 3600
// seconds (the relay's longest run)", ...).
[[nodiscard]] expected<void, std::string> check_agent_setup(const AgentSetup& setup);

// One tool before a run: name, allowed list, each action, command.
[[nodiscard]] expected<void, std::string> check_agent_tools(const ToolSpec& tool);

// A tool secret's name, an environment variable's: "secret name \"X\": use
// letters, digits and _ only, not a digit first" when it cannot be one.
[[nodiscard]] expected<void, std::string> check_tool_secret_name(std::string_view name);

// The run limits as a run receives them: model, turns, budget, time.
struct RunLimits {
  std::string model;
  std::uint32_t max_turns = 0;
  double max_budget_usd = 0;
  std::uint64_t time_limit_secs = 0;
};
[[nodiscard]] expected<void, std::string> check_run_limits(const RunLimits& limits);

}  // namespace nolvane::core::agent
