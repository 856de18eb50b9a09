// The Claude Code plug-in: the shipped plug-in folder copied into the
// profile with its session program made absolute, and the runs of the
// Claude Code tool that register, install and remove it. Each tool run is
// blocking work for the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/support/dispatch_pools.h"
#include "base/expected.h"

namespace nolvane::app {

struct ClaudeNotFound {};
struct ClaudeStartFailed {
  std::string text;
};
struct ClaudeFinished {
  std::optional<int> exit_code;  // none: ended by a signal or stopped at the limit
  std::string output;            // standard output, then standard error
  // For a refusal: that the installed tool is too old, in its own sentence.
  std::optional<std::string> too_old;
};
using ClaudeCommandOutcome = std::variant<ClaudeNotFound, ClaudeStartFailed, ClaudeFinished>;

// The longest a plug-in command may take before its group is stopped.
inline constexpr std::chrono::seconds kClaudeCommandLimit{300};

// Runs "claude" (found on this process's PATH) with `args`, stdin /dev/null, in
// its own process group, collecting both outputs as lossy UTF-8.
ClaudeCommandOutcome run_claude_command(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit = kClaudeCommandLimit);

// Trimmed, cut after 300 characters; "Claude Code failed without saying why"
// when nothing is left.
std::string claude_output_summary(std::string_view output);

std::string claude_code_install_outcome(const ClaudeCommandOutcome& outcome);
std::string claude_code_remove_outcome(const ClaudeCommandOutcome& outcome);

struct ShippedClaudeItems {
  std::filesystem::path plugin_folder;
  std::filesystem::path session_program;
};

// The plug-in folder "session-plugin" in `resource_folder` and the program
// "nolvane-session" beside `own_program` (in "." when it names no folder),
// or the text naming what is missing and where it was looked for.
[[nodiscard]] expected<ShippedClaudeItems, std::string> find_shipped_claude_items(
    const std::filesystem::path& resource_folder, const std::filesystem::path& own_program);

// The shipped items found from this program (/proc/self/exe), whose own
// folder is also its resource folder.
[[nodiscard]] expected<ShippedClaudeItems, std::string> resource_paths();

// Copies the plug-in folder to `copy` (refusing links) and points its
// manifest's mcpServers.nolvane.command at the session program.
[[nodiscard]] expected<void, std::string> prepare_plugin_copy(const std::filesystem::path& plugin_folder,
                                                              const std::filesystem::path& session_program,
                                                              const std::filesystem::path& copy);

// The two commands' answers, or the error that ended them. `items` is what
// resource_paths found; `limit` bounds each tool run.
[[nodiscard]] expected<std::string, std::string> install_for_claude_code(
    TaskPools& pools, const std::filesystem::path& profile_folder,
    const expected<ShippedClaudeItems, std::string>& items,
    std::chrono::milliseconds limit = kClaudeCommandLimit);
[[nodiscard]] expected<std::string, std::string> remove_from_claude_code(
    TaskPools& pools, std::chrono::milliseconds limit = kClaudeCommandLimit);

}  // namespace nolvane::app
