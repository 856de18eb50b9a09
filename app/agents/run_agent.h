// One turn of an agent on this computer: the provider becomes the run's
// credential, the run is prepared and the Claude Code tool run, and its
// report is condensed into the answer, the error, the files read, the time
// and the cost. Blocks for the whole turn: call it on the blocking pool
// (run_claude_code_off_thread).
#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/agent_rows.h"
#include "app/support/dispatch_pools.h"
#include "base/expected.h"
#include "core/agent/records.h"
#include "core/login/secret_text.h"

namespace nolvane::app {

struct AgentRunResult {
  std::optional<double> cost;
  std::vector<std::string> files;
  std::optional<std::string> answer;
  std::optional<std::string> error;
  bool timed_out = false;  // the error is the time limit's
  std::uint64_t secs = 0;
};

// The Test's row of a turn's result, field for field.
rows::TestResult test_result_from(const AgentRunResult& result);

// The result of a turn that ran (a failed run is a result with an error),
// or why it could not run: "no provider is chosen for this agent", "the
// run could not be prepared: ...", "the run could not be started: ...",
// followed by ". Is Claude Code installed and logged in?" when the tool
// could not be found or run. Neither the provider key nor a
// value of `tool_secrets` (the tools' secrets by name) ever appears in any
// text returned: each occurrence reads "***". The first turn of this
// process in a runs folder removes the run folders other processes left there.
[[nodiscard]] expected<AgentRunResult, std::string> run_agent(
    const core::agent::AgentSetup& setup, const std::filesystem::path& runs_folder,
    const std::optional<core::agent::ProviderInfo>& provider,
    const std::optional<core::login::SecretText>& provider_key, std::vector<std::string> orders,
    std::string_view prompt, const std::map<std::string, core::login::SecretText>& tool_secrets = {});

// What the Test and an answering run put before a failure of their blocking
// task itself (not of the turn it runs).
inline constexpr std::string_view kTestTaskFailed = "the Test could not run: ";
inline constexpr std::string_view kRunTaskFailed = "the run could not be started: ";

// Runs a Claude Code job on the blocking pool and waits for it there. A job
// that throws gives `before` followed by "the Claude Code command could not
// run: {what}".
template <typename T>
expected<T, std::string> run_claude_code_off_thread(TaskPools& pools,
                                                    std::function<expected<T, std::string>()> job,
                                                    std::string_view before = {}) {
  std::string failure(before);
  failure += "the Claude Code command could not run: ";
  try {
    return pools.run_blocking(std::move(job));
  } catch (const std::exception& e) {
    return unexpected(failure + e.what());
  } catch (...) {
    return unexpected(failure + "it stopped without a reason");
  }
}

}  // namespace nolvane::app
