// The Claude Code plug-in: its built-in files written into the profile,
// with the tool server's program this program carries, and the runs of the Claude Code
// tool that register, install and remove it. Each tool run is
// blocking work for the blocking pool.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/support/dispatch_pools.h"
#include "base/expected.h"

namespace nolvane::app {

struct ClaudeNotFound {};
struct ClaudeStartFailed {
  // Whether the tool is at fault; else this program is (its reaper, the
  // pipes), and the text says so.
  bool by_the_tool = false;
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

// A file of the Claude Code plug-in: its path inside the plug-in's folder
// and its text.
struct PluginFile {
  std::string_view path;
  std::string_view text;
};

// The plug-in's files as this program carries them (built in from
// app/agents/session-plugin), so that an update, which replaces the program
// alone, brings them too.
std::span<const PluginFile> built_in_plugin_files();

// Where the plug-in's folder holds its tool server's program.
inline constexpr std::string_view kSessionServerFile = "bin/nolvane-session";

// Writes `files` into `folder` with the tool server's program `server` as
// kSessionServerFile (owner-only, executable) and the manifest's
// mcpServers.nolvane starting it. A folder that holds exactly that already
// is left as it is; else every file is written again, each through a new
// temporary file renamed over the old one (a running server's file cannot
// be written over), and anything else there is removed.
[[nodiscard]] expected<void, std::string> write_plugin_folder(std::span<const PluginFile> files,
                                                              std::span<const unsigned char> server,
                                                              const std::filesystem::path& folder);

// The profile's copy of the plug-in ("claude-plugin"), when the install
// made one, written again where it differs from what this program carries:
// at start-up, so that an update brings its tool server to Claude Code.
[[nodiscard]] expected<void, std::string> refresh_claude_plugin(const std::filesystem::path& profile_folder);

// The two commands' answers, or the error that ended them. The install
// writes the built-in plug-in into the profile's "claude-plugin" folder and
// registers that folder; `limit` bounds each tool run.
[[nodiscard]] expected<std::string, std::string> install_for_claude_code(
    TaskPools& pools, const std::filesystem::path& profile_folder,
    std::chrono::milliseconds limit = kClaudeCommandLimit);
[[nodiscard]] expected<std::string, std::string> remove_from_claude_code(
    TaskPools& pools, std::chrono::milliseconds limit = kClaudeCommandLimit);

}  // namespace nolvane::app
