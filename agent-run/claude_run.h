// Runs one prepared agent turn through the Claude Code tool: starts it in
// its own process group, hands it the prompt, passes every output line to
// the caller, stops the whole group at the time limit or once the tool has
// exited, and reads the last "result" record into a report. Blocks the
// calling thread (one of the blocking pool) and starts three of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-run/prepare.h"
#include "base/clock.h"
#include "base/expected.h"
#include "base/json.h"

namespace nolvane::agent_run {

struct RunUsage {
  std::optional<double> cost_usd;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t cache_read_input_tokens = 0;
  std::uint64_t cache_creation_input_tokens = 0;
  std::uint64_t num_turns = 0;
  std::uint64_t duration_ms = 0;
  bool operator==(const RunUsage&) const = default;
};

struct RunFinished {
  bool operator==(const RunFinished&) const = default;
};
struct RunTimedOut {
  std::uint64_t secs = 0;
  bool operator==(const RunTimedOut&) const = default;
};
struct RunFailed {
  std::string text;
  bool operator==(const RunFailed&) const = default;
};
using RunOutcome = std::variant<RunFinished, RunTimedOut, RunFailed>;

struct RunReport {
  std::optional<RunUsage> usage;
  std::vector<std::string> warnings;
  std::optional<std::string> subtype;
  std::optional<std::string> result;
  // The record's "errors": the tool's own sentences for a run it ended
  // ("Reached maximum number of turns (1)").
  std::vector<std::string> errors;
  // The record names an "api_error": its result is the tool's own refusal
  // (no login, no credit), never words of the model.
  bool api_error = false;
  RunOutcome outcome;
  std::int32_t exit_code = 0;
  bool is_error = true;
};

// A line longer than this is passed over like a line that is not JSON.
inline constexpr std::size_t kLongestOutputLine = std::size_t{16} << 20;
// Of the error output only this much is kept, cut on a character.
inline constexpr std::size_t kKeptErrorOutput = std::size_t{64} << 10;

using LineSink = std::function<void(std::string_view)>;

// Why a run did not start, or could not be waited for.
// A run's failure when its reaper ended while the run still went on (the
// system's memory killer, a kill by hand): this program's fault, not the tool's.
inline constexpr std::string_view kWatcherDiedText = "the run's watcher ended unexpectedly";

struct RunStartError {
  enum class Cause {
    tool,    // the tool is not on the PATH, or it could not be run
    runner,  // this program failed: its reaper, the pipes, the wait
  };
  Cause cause = Cause::runner;
  // "cannot start {program}: {what failed}" or "waiting for {program}:
  // {system message}", never ending in a full stop.
  std::string text;
};

// The report, or why there is none.
[[nodiscard]] expected<RunReport, RunStartError> run_claude_code(const AgentRunPlan& plan,
                                                                 std::string_view prompt,
                                                                 const LineSink& on_line,
                                                                 const Clock& clock = default_clock());

// The usage of a result record and the keys it lacked, in the order missed.
std::pair<RunUsage, std::vector<std::string>> read_run_usage(const json::Value& record, bool count_cost);

// Appends a copy of the line to the list.
void collect_output_line(std::vector<std::string>& lines, std::string_view line);

}  // namespace nolvane::agent_run
