/*
 * Keeps a copy of the plug-in in the profile folder and runs the "claude" tool to register,
 * install and remove it. An install writes the folder first, then registers it as a marketplace,
 * then installs from it; a removal is a single run. Each run goes through run_claude_command,
 * whose variant result the two outcome functions turn into one sentence for the user. So a refusal
 * by the tool comes back as a value, while the error side carries a folder that could not be
 * written or a run that could not be handed over. A process started with kSessionMode serves the
 * session instead and never reaches main.
 */
#include "app/agents/claude_plugin.h"

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <thread>

#include "agent-run/prepare.h"
#include "agent-run/process.h"
#include "app/agents/claude_version.h"
#include "app/agents/run_agent.h"
#include "app/agents/session_server.h"
#include "base/file_text.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace nolvane::app {

namespace fs = std::filesystem;
using namespace agent_run;

namespace {

constexpr std::size_t kSummaryChars = 300;
// Used twice: as the grace the reaper gives what descends from it, and as the grace of stop_group
// for a run that reached its limit.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// How long the readers may go on after the stop before they give up on
// outputs that a process out of reach still holds open.
constexpr auto kReadGrace = std::chrono::milliseconds(1000);
const std::vector<std::string> kInstallArgs = {"plugin", "install", "nolvane@nolvane"};
const std::vector<std::string> kRemoveArgs = {"plugin", "uninstall", "nolvane@nolvane"};

// A native path may hold any bytes, while messages and the manifest's JSON need valid UTF-8.
std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

// Ends at end of file, on a read error, or when `deadline` makes the read give up. What was read
// before that is returned in each case, so a stopped run still shows its partial output.
std::string read_to_end(int fd, PipeDeadline& deadline) {
  std::string out;
  char buffer[8192];
  while (true) {
    ssize_t got = deadline.read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  return out;
}

// For exit code 3 and the output "no" this gives "Claude Code refused (3): no"; a run without an
// exit code shows "no exit code" in the brackets.
std::string refused_text(const ClaudeFinished& finished) {
  std::string text =
      "Claude Code refused (" +
      (finished.exit_code ? std::to_string(*finished.exit_code) : std::string("no exit code")) +
      "): " + claude_output_summary(finished.output);
  if (finished.too_old) text += ". " + *finished.too_old;
  return text;
}

// Only the tool's own failure is Claude Code's to mend.
std::string start_failed_text(const ClaudeStartFailed& failed) {
  if (failed.by_the_tool) return "Claude Code could not be started: " + failed.text;
  return failed.text;
}

// A refusal, with the installed tool's age when it is too old to know the
// command.
ClaudeCommandOutcome run_plugin_command(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  // An empty exit_code also compares unequal to 0, so a run that was stopped or killed counts as a
  // refusal here. The version is asked for after a refusal and not before, because reading it may
  // start the tool once more.
  ClaudeCommandOutcome outcome = run_claude_command(args, limit);
  if (auto* finished = std::get_if<ClaudeFinished>(&outcome); finished != nullptr && finished->exit_code != 0)
    finished->too_old = installed_claude_code_too_old();
  return outcome;
}

// This program is the plug-in's tool server when started with kSessionMode
// first, as the manifests of earlier versions, which Claude Code may keep,
// ask. As the reaper does (agent-run/process.cpp), it runs before any main
// and before the program's own static objects are made.
__attribute__((constructor(101))) void become_the_session_server_when_asked(int argc, char** argv, char**) {
  // The C library passes argc and argv to constructors, which is how they are known before main.
  // Any other start returns here and goes on as usual.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr || kSessionMode != argv[1]) return;
  // Named in ps and top as what it is, not "exe" (from /proc/self/exe).
  ::prctl(PR_SET_NAME, "nolvane-session");
  // The standard streams may not be made yet.
  const std::ios_base::Init streams;
  serve_session(std::cin, std::cout);
  // _exit below runs no destructors and flushes no streams, so answers still buffered would be
  // lost without this.
  std::cout.flush();
  ::_exit(0);
}

constexpr std::string_view kManifest = ".claude-plugin/plugin.json";

// The manifest's text with mcpServers.nolvane starting `program`.
expected<std::string, std::string> session_manifest(std::string_view text, const fs::path& program) {
  auto parsed = json::parse(text);
  if (!parsed)
    return unexpected("the plugin's manifest is not valid JSON (" + std::string(kManifest) +
                      "): " + parsed.error());
  // Both pointers lead into `parsed`, so the set calls further down change the very tree that is
  // written out at the end.
  json::Value* servers = nullptr;
  json::Value* nolvane = nullptr;
  if (auto* object = parsed->if_object()) {
    // A member of the right name that is not an object is passed over, so "mcpServers": 3 ends in
    // the same message as a manifest without the member.
    for (auto& member : *object) {
      if (member.key == "mcpServers" && member.value.if_object() != nullptr) servers = &member.value;
    }
  }
  if (servers != nullptr) {
    for (auto& member : *servers->if_object()) {
      if (member.key == "nolvane" && member.value.if_object() != nullptr) nolvane = &member.value;
    }
  }
  // The command is replaced, never added: a manifest with "nolvane": {} is refused.
  if (nolvane == nullptr || nolvane->find("command") == nullptr) {
    return unexpected("the plugin's manifest has no mcpServers.nolvane.command (" + std::string(kManifest) +
                      "); it cannot start its tool server");
  }
  nolvane->set("command", path_text(program));
  // The copied program is the tool server by itself and needs no mode argument, so arguments from
  // the built-in manifest must not stay.
  nolvane->set("args", json::Array{});
  return json::write_pretty(*parsed);
}

// A file of the plug-in's folder as it should be: its text, and whether it
// is the program (owner-only, executable) or a plain file.
struct WantedFile {
  std::string text;
  bool program = false;
};

// Mode 0700 for the program and 0600 for the rest. holds_exactly compares with these same bits, so
// a change here makes existing copies count as different and be written again.
fs::perms wanted_perms(const WantedFile& file) {
  return file.program ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write;
}

// Whether `folder` holds exactly the files of `wanted` (path, text, and
// the program's being executable), plain files in plain folders, and
// nothing else.
bool holds_exactly(const fs::path& folder, const std::map<std::string, WantedFile>& wanted) {
  std::error_code ec;
  // symlink_status does not follow links, so a link to a folder with the right content still
  // counts as different.
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return false;
  std::size_t files = 0;
  // The iterator does not enter linked folders. If a step fails it becomes the end iterator and
  // leaves the error in `ec`, which the last line checks; without that check a half-read folder
  // could pass.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return false;
    if (fs::is_directory(status)) continue;
    if (!fs::is_regular_file(status)) return false;
    // The path inside the folder with forward slashes, such as "bin/nolvane-session", which is how
    // the keys of `wanted` are spelled.
    auto want = wanted.find(it->path().lexically_relative(folder).generic_string());
    if (want == wanted.end()) return false;
    if ((status.permissions() & fs::perms::all) != wanted_perms(want->second)) return false;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in || text.str() != want->second.text) return false;
    ++files;
  }
  // Each counted file matched an entry of `wanted` under its own path, so equal numbers mean that
  // none is missing.
  return !ec && files == wanted.size();
}

// Removes what `folder` holds beyond the folders and files of `wanted`.
expected<void, std::string> remove_the_rest(const fs::path& folder,
                                            const std::map<std::string, WantedFile>& wanted) {
  std::error_code ec;
  // Collected first and removed after the walk, because deleting entries under a running iterator
  // leaves open what it visits next.
  std::vector<fs::path> rest;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string relative = it->path().lexically_relative(folder).generic_string();
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    bool keep = false;
    for (const auto& [path, file] : wanted) {
      // A regular file at a wanted path stays even when its text is old, since write_wanted_file
      // renames the new one over it. A link or a folder at that path goes, because a file cannot
      // be renamed over a folder.
      if (fs::is_regular_file(status) && path == relative) keep = true;
      // "bin" is kept because "bin/nolvane-session" begins with "bin/". The added slash keeps a
      // folder named "bi" from matching.
      if (fs::is_directory(status) && path.starts_with(relative + "/")) keep = true;
    }
    if (!keep) {
      rest.push_back(it->path());
      // The folder goes as a whole, so its content need not be listed; otherwise the list would
      // also name paths that are already gone by their turn.
      if (fs::is_directory(status)) it.disable_recursion_pending();
    }
  }
  for (const fs::path& path : rest) {
    // After the first failure the remaining paths are left alone, which keeps that error in `ec`
    // for the message below.
    if (!ec) fs::remove_all(path, ec);
  }
  if (ec)
    return unexpected("the old plugin copy could not be cleared (" + path_text(folder) +
                      "): " + ec.message());
  return {};
}

// Writes `file` at `to` through a temporary file of its own, made in the
// same folder with the file's mode, then renamed over `to`.
expected<void, std::string> write_wanted_file(const fs::path& to, const WantedFile& file) {
  // replace_file gives 0 on success and an errno value otherwise. The values of fs::perms are the
  // POSIX mode bits, so the cast needs no translation.
  if (const int error = replace_file(to, file.text, static_cast<mode_t>(wanted_perms(file))))
    return unexpected(path_text(to) + " could not be written: " + system_message(error));
  return {};
}

}  // namespace

ClaudeCommandOutcome run_claude_command(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  // The reaper is what reaches helpers that left the process group, which signals to the group
  // miss.
  auto child = start_child(std::string(kClaudeProgram), args, own_process_environment(),
                           fs::current_path().string(), ChildStdin::null, ChildReaper{kStopGrace});
  if (!child) {
    // Only a failed search for the program means that the tool is not installed; ENOENT from
    // another step is a failed start.
    if (child.error() == StartFailure{StartFailure::Step::find, ENOENT}) return ClaudeNotFound{};
    return ClaudeStartFailed{child.error().by_the_program(), start_failure_text(child.error())};
  }
  std::string out;
  std::string err;
  PipeDeadline pipes;
  // One thread for each pipe: were they read in turn, a child that fills the one not being read
  // would block and never end.
  std::thread out_reader([&] { out = read_to_end(child->stdout_fd, pipes); });
  std::thread err_reader([&] { err = read_to_end(child->stderr_fd, pipes); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  // This only looks and does not reap. The child stays a zombie until reap_child, so its pid,
  // which stop_group still uses, cannot pass to another process.
  while (!child_has_exited(child->pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Also called after a normal end, then without grace, to clear away what the tool left running
  // in its group.
  stop_group(*child, stopped ? kStopGrace : std::chrono::milliseconds(0), [] { return false; });
  auto status = reap_child(child->pid);
  // Set this late so that the readers are not cut short during the run, however long `limit` is. A
  // process that still holds a pipe can then delay the joins by one second at most.
  pipes.set(std::chrono::steady_clock::now() + kReadGrace);
  out_reader.join();
  err_reader.join();
  // Closed after the joins: a reader still using the number could otherwise read from whatever
  // file gets it next.
  close_fd(child->stdout_fd);
  close_fd(child->stderr_fd);
  ClaudeFinished finished;
  // Converted one by one, so that a character cut off at the end of standard output does not join
  // with the first bytes of standard error.
  finished.output = utf8_lossy(out) + utf8_lossy(err);
  // A run stopped at the limit, or ended by a signal, has no exit code.
  if (!stopped && status && !status->by_signal) finished.exit_code = status->status;
  return finished;
}

std::string claude_output_summary(std::string_view output) {
  std::string_view trimmed = trim_white_space(output);
  if (trimmed.empty()) return "Claude Code failed without saying why";
  std::size_t pos = 0;
  // Counts characters, not bytes, and so never cuts inside one: 300 two-byte letters keep all
  // their 600 bytes.
  for (std::size_t count = 0; pos < trimmed.size() && count < kSummaryChars; ++count) next_utf8(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

std::string claude_code_install_outcome(const ClaudeCommandOutcome& outcome) {
  if (std::holds_alternative<ClaudeNotFound>(outcome)) {
    return "Claude Code not found on this computer. Install Claude Code, then try again.";
  }
  if (const auto* failed = std::get_if<ClaudeStartFailed>(&outcome)) return start_failed_text(*failed);
  const auto& finished = std::get<ClaudeFinished>(outcome);
  if (finished.exit_code != 0) return refused_text(finished);
  std::string lower = ascii_lower(finished.output);
  // Reached with exit code 0 only; a refusal that mentions "already installed" is reported as a
  // refusal above.
  if (lower.find("already") != std::string::npos && lower.find("install") != std::string::npos) {
    return "Already installed: Claude Code has the nolvane plugin.";
  }
  return "Installed: Claude Code can now start the nolvane session tool.";
}

std::string claude_code_remove_outcome(const ClaudeCommandOutcome& outcome) {
  if (std::holds_alternative<ClaudeNotFound>(outcome)) return "Claude Code not found on this computer.";
  if (const auto* failed = std::get_if<ClaudeStartFailed>(&outcome)) return start_failed_text(*failed);
  const auto& finished = std::get<ClaudeFinished>(outcome);
  std::string lower = ascii_lower(finished.output);
  // Claude Code 2.1 refuses with exit 1 to remove what it does not have.
  if (finished.exit_code == 1 && lower.find("not found in installed plugins") != std::string::npos)
    return "The nolvane plugin was not installed in Claude Code.";
  if (finished.exit_code != 0) return refused_text(finished);
  // Reached with exit code 0 only, for a tool that reports a missing plug-in without failing. The
  // refusal with exit 1 has to be matched before the general test for refusals.
  if ((lower.find("not") != std::string::npos && lower.find("install") != std::string::npos) ||
      lower.find("no such plugin") != std::string::npos) {
    return "The nolvane plugin was not installed in Claude Code.";
  }
  return "Removed: Claude Code no longer has the nolvane plugin.";
}

expected<void, std::string> write_plugin_folder(std::span<const PluginFile> files,
                                                std::span<const unsigned char> server,
                                                const fs::path& folder) {
  std::error_code ec;
  // Made absolute because Claude Code starts the server from a working directory of its own, where
  // a relative command would lead elsewhere.
  const fs::path program = fs::absolute(folder, ec) / kSessionServerFile;
  if (ec) return unexpected("the plugin copy could not be made (" + path_text(folder) + "): " + ec.message());
  // The whole folder is put together in memory before the disk is touched, so a bad manifest
  // leaves an existing copy as it was.
  std::map<std::string, WantedFile> wanted;
  for (const PluginFile& file : files) {
    std::string text(file.text);
    if (file.path == kManifest) {
      NV_TRY(text, session_manifest(file.text, program));
    }
    wanted.emplace(file.path, WantedFile{std::move(text)});
  }
  if (!wanted.contains(std::string(kManifest)))
    return unexpected("the plugin has no manifest (" + std::string(kManifest) + ")");
  // Replaces a plug-in file listed under the same path, so the program given as `server` wins.
  wanted.insert_or_assign(
      std::string(kSessionServerFile),
      WantedFile{std::string(reinterpret_cast<const char*>(server.data()), server.size()), true});
  if (holds_exactly(folder, wanted)) return {};

  const fs::file_status status = fs::symlink_status(folder, ec);
  // A link to a folder is not a directory here, so the link itself is removed and its target is
  // left untouched.
  if (fs::exists(status) && !fs::is_directory(status)) {
    fs::remove(folder, ec);
    if (ec)
      return unexpected("the old plugin copy could not be removed (" + path_text(folder) +
                        "): " + ec.message());
  }
  // `status` is from before the removal above, so nothing is walked when a file or link stood in
  // the folder's place.
  if (fs::is_directory(status)) NV_TRY_VOID(remove_the_rest(folder, wanted));
  for (const auto& [path, file] : wanted) {
    const fs::path to = folder / path;
    fs::create_directories(to.parent_path(), ec);
    if (ec)
      return unexpected("the plugin copy could not be made (" + path_text(folder) + "): " + ec.message());
    NV_TRY_VOID(write_wanted_file(to, file));
  }
  return {};
}

expected<void, std::string> refresh_claude_plugin(const fs::path& profile_folder) {
  const fs::path copy = profile_folder / "claude-plugin";
  std::error_code ec;
  // A missing copy means that the plug-in was not installed from this profile, and is a success
  // with nothing to do.
  if (!fs::exists(fs::symlink_status(copy, ec))) return {};
  return write_plugin_folder(built_in_plugin_files(), session_server_program(), copy);
}

expected<std::string, std::string> install_for_claude_code(TaskPools& pools, const fs::path& profile_folder,
                                                           std::chrono::milliseconds limit) {
  fs::path copy = profile_folder / "claude-plugin";
  NV_TRY_VOID(write_plugin_folder(built_in_plugin_files(), session_server_program(), copy));
  // The task owns its arguments, since it runs on another thread.
  auto run = [&](std::vector<std::string> args) {
    return run_claude_code_off_thread<ClaudeCommandOutcome>(
        pools, [args = std::move(args), limit]() -> expected<ClaudeCommandOutcome, std::string> {
          return run_plugin_command(args, limit);
        });
  };
  auto registered = run({"plugin", "marketplace", "add", path_text(copy)});
  if (!registered) return unexpected(registered.error());
  const auto* finished = std::get_if<ClaudeFinished>(&*registered);
  // A failed registration is answered in the same words as a failed install, and the install is
  // not tried, as it would have no marketplace to install from.
  if (finished == nullptr || finished->exit_code != 0) return claude_code_install_outcome(*registered);
  auto installed = run(kInstallArgs);
  if (!installed) return unexpected(installed.error());
  return claude_code_install_outcome(*installed);
}

// The copy in the profile stays on disk, so refresh_claude_plugin goes on keeping it up to date
// after a removal.
expected<std::string, std::string> remove_from_claude_code(TaskPools& pools,
                                                           std::chrono::milliseconds limit) {
  auto removed = run_claude_code_off_thread<ClaudeCommandOutcome>(
      pools, [limit]() -> expected<ClaudeCommandOutcome, std::string> {
        return run_plugin_command(kRemoveArgs, limit);
      });
  if (!removed) return unexpected(removed.error());
  return claude_code_remove_outcome(*removed);
}

}  // namespace nolvane::app
