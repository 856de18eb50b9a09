#include "app/agents/claude_plugin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent-run/prepare.h"
#include "agent-run/process.h"
#include "app/agents/claude_version.h"
#include "app/agents/run_agent.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace nolvane::app {

namespace fs = std::filesystem;
using namespace agent_run;

namespace {

constexpr std::size_t kSummaryChars = 300;
constexpr auto kStopGrace = std::chrono::milliseconds(2000);
// How long the readers may go on after the stop before they give up on
// outputs that a process out of reach still holds open.
constexpr auto kReadGrace = std::chrono::milliseconds(1000);
const std::vector<std::string> kInstallArgs = {"plugin", "install", "nolvane@nolvane"};
const std::vector<std::string> kRemoveArgs = {"plugin", "uninstall", "nolvane@nolvane"};

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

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

std::string refused_text(const ClaudeFinished& finished) {
  std::string text =
      "Claude Code refused (" +
      (finished.exit_code ? std::to_string(*finished.exit_code) : std::string("no exit code")) +
      "): " + claude_output_summary(finished.output);
  if (finished.too_old) text += ". " + *finished.too_old;
  return text;
}

// A refusal, with the installed tool's age when it is too old to know the
// command.
ClaudeCommandOutcome run_plugin_command(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  ClaudeCommandOutcome outcome = run_claude_command(args, limit);
  if (auto* finished = std::get_if<ClaudeFinished>(&outcome); finished != nullptr && finished->exit_code != 0)
    finished->too_old = installed_claude_code_too_old();
  return outcome;
}

expected<void, std::string> copy_plugin_folder(const fs::path& source, const fs::path& target) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(target, ec))) {
    fs::remove_all(target, ec);
    if (ec)
      return unexpected("the old plugin copy could not be removed (" + path_text(target) +
                        "): " + ec.message());
  }
  fs::create_directories(target, ec);
  if (ec) return unexpected("the plugin copy could not be made (" + path_text(target) + "): " + ec.message());
  fs::directory_iterator listing(source, ec);
  if (ec)
    return unexpected("the plugin folder could not be read (" + path_text(source) + "): " + ec.message());
  for (const auto& entry : listing) {
    struct stat st{};
    if (::lstat(entry.path().c_str(), &st) != 0) {
      return unexpected("the plugin folder could not be read (" + path_text(source) +
                        "): " + system_message(errno));
    }
    fs::path to = target / entry.path().filename();
    if (S_ISDIR(st.st_mode)) {
      if (auto copied = copy_plugin_folder(entry.path(), to); !copied) return copied;
    } else if (S_ISREG(st.st_mode)) {
      fs::copy_file(entry.path(), to, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        return unexpected(path_text(entry.path()) + " could not be copied to " + path_text(to) + ": " +
                          ec.message());
      }
    } else {
      return unexpected("the plugin holds something that is not a plain file (" + path_text(entry.path()) +
                        ")");
    }
  }
  return {};
}

}  // namespace

ClaudeCommandOutcome run_claude_command(const std::vector<std::string>& args,
                                        std::chrono::milliseconds limit) {
  auto child = start_child(std::string(kClaudeProgram), args, own_process_environment(),
                           fs::current_path().string(), ChildStdin::null, ChildReaper{kStopGrace});
  if (!child) {
    if (child.error() == StartFailure{StartFailure::Step::find, ENOENT}) return ClaudeNotFound{};
    return ClaudeStartFailed{start_failure_text(child.error())};
  }
  std::string out;
  std::string err;
  PipeDeadline pipes;
  std::thread out_reader([&] { out = read_to_end(child->stdout_fd, pipes); });
  std::thread err_reader([&] { err = read_to_end(child->stderr_fd, pipes); });
  auto deadline = std::chrono::steady_clock::now() + limit;
  bool stopped = false;
  while (!child_has_exited(child->pid)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      stopped = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  stop_group(*child, stopped ? kStopGrace : std::chrono::milliseconds(0), [] { return false; });
  auto status = reap_child(child->pid);
  pipes.set(std::chrono::steady_clock::now() + kReadGrace);
  out_reader.join();
  err_reader.join();
  close_fd(child->stdout_fd);
  close_fd(child->stderr_fd);
  ClaudeFinished finished;
  finished.output = utf8_lossy(out) + utf8_lossy(err);
  // A run stopped at the limit, or ended by a signal, has no exit code.
  if (!stopped && status && !status->by_signal) finished.exit_code = status->status;
  return finished;
}

std::string claude_output_summary(std::string_view output) {
  std::string_view trimmed = trim_white_space(output);
  if (trimmed.empty()) return "Claude Code failed without saying why";
  std::size_t pos = 0;
  for (std::size_t count = 0; pos < trimmed.size() && count < kSummaryChars; ++count) next_utf8(trimmed, pos);
  return std::string(trimmed.substr(0, pos));
}

std::string claude_code_install_outcome(const ClaudeCommandOutcome& outcome) {
  if (std::holds_alternative<ClaudeNotFound>(outcome)) {
    return "Claude Code not found on this computer. Install Claude Code, then try again.";
  }
  if (const auto* failed = std::get_if<ClaudeStartFailed>(&outcome)) {
    return "Claude Code could not be started: " + failed->text;
  }
  const auto& finished = std::get<ClaudeFinished>(outcome);
  if (finished.exit_code != 0) return refused_text(finished);
  std::string lower = ascii_lower(finished.output);
  if (lower.find("already") != std::string::npos && lower.find("install") != std::string::npos) {
    return "Already installed: Claude Code has the nolvane plugin.";
  }
  return "Installed: Claude Code can now start the nolvane session tool.";
}

std::string claude_code_remove_outcome(const ClaudeCommandOutcome& outcome) {
  if (std::holds_alternative<ClaudeNotFound>(outcome)) return "Claude Code not found on this computer.";
  if (const auto* failed = std::get_if<ClaudeStartFailed>(&outcome)) {
    return "Claude Code could not be started: " + failed->text;
  }
  const auto& finished = std::get<ClaudeFinished>(outcome);
  std::string lower = ascii_lower(finished.output);
  // Claude Code 2.1 refuses with exit 1 to remove what it does not have.
  if (finished.exit_code == 1 && lower.find("not found in installed plugins") != std::string::npos)
    return "The nolvane plugin was not installed in Claude Code.";
  if (finished.exit_code != 0) return refused_text(finished);
  if ((lower.find("not") != std::string::npos && lower.find("install") != std::string::npos) ||
      lower.find("no such plugin") != std::string::npos) {
    return "The nolvane plugin was not installed in Claude Code.";
  }
  return "Removed: Claude Code no longer has the nolvane plugin.";
}

expected<ShippedClaudeItems, std::string> find_shipped_claude_items(const fs::path& resource_folder,
                                                                    const fs::path& own_program) {
  auto missing = [](std::string_view item, std::string_view place, const fs::path& path) {
    return std::string(item) + " is missing; looked " + std::string(place) + " (" + path_text(path) +
           "). Reinstall nolvane.";
  };
  std::error_code ec;
  fs::path plugin = resource_folder / "session-plugin";
  if (!fs::is_directory(plugin, ec)) {
    return unexpected(
        missing("the nolvane plugin that ships with the app", "in the app's resources", plugin));
  }
  fs::path program_folder = own_program.has_parent_path() ? own_program.parent_path() : fs::path(".");
  fs::path session = program_folder / "nolvane-session";
  if (!fs::is_regular_file(session, ec)) {
    return unexpected(
        missing("the nolvane-session program that ships with the app", "next to the app", session));
  }
  return ShippedClaudeItems{plugin, session};
}

expected<ShippedClaudeItems, std::string> resource_paths() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return unexpected("the app's own program path could not be found: " + ec.message());
  // The app's resources lie beside its own program.
  return find_shipped_claude_items(exe.parent_path(), exe);
}

expected<void, std::string> prepare_plugin_copy(const fs::path& plugin_folder,
                                                const fs::path& session_program, const fs::path& copy) {
  fs::path session = session_program;
  if (session.is_relative()) {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) {
      return unexpected("the current folder could not be read to make " + path_text(session) +
                        " absolute: " + ec.message());
    }
    session = here / session;
  }
  std::error_code ec;
  if (!fs::is_regular_file(session, ec)) {
    return unexpected("the nolvane-session program is missing (" + path_text(session) +
                      "); reinstall nolvane");
  }
  if (!fs::is_directory(plugin_folder, ec)) {
    return unexpected("the nolvane plugin that ships with the app is missing (" + path_text(plugin_folder) +
                      "); reinstall nolvane");
  }
  if (auto copied = copy_plugin_folder(plugin_folder, copy); !copied) return copied;
  fs::path manifest = copy / ".claude-plugin" / "plugin.json";
  std::ifstream in(manifest, std::ios::binary);
  if (!in) {
    return unexpected("the plugin's manifest could not be read (" + path_text(manifest) +
                      "): " + system_message(errno != 0 ? errno : ENOENT));
  }
  std::ostringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  if (!parsed) {
    return unexpected("the plugin's manifest is not valid JSON (" + path_text(manifest) +
                      "): " + parsed.error());
  }
  json::Value* servers = nullptr;
  json::Value* nolvane = nullptr;
  if (auto* object = parsed->if_object()) {
    for (auto& member : *object) {
      if (member.key == "mcpServers" && member.value.if_object() != nullptr) servers = &member.value;
    }
  }
  if (servers != nullptr) {
    for (auto& member : *servers->if_object()) {
      if (member.key == "nolvane" && member.value.if_object() != nullptr) nolvane = &member.value;
    }
  }
  if (nolvane == nullptr || nolvane->find("command") == nullptr) {
    return unexpected("the plugin's manifest has no mcpServers.nolvane.command (" + path_text(manifest) +
                      "); it cannot start nolvane-session");
  }
  nolvane->set("command", path_text(session));
  std::ofstream out(manifest, std::ios::binary | std::ios::trunc);
  out << json::write_pretty(*parsed);
  out.flush();
  if (!out) {
    return unexpected("the plugin's manifest could not be written (" + path_text(manifest) +
                      "): " + system_message(errno));
  }
  return {};
}

expected<std::string, std::string> install_for_claude_code(
    TaskPools& pools, const fs::path& profile_folder, const expected<ShippedClaudeItems, std::string>& items,
    std::chrono::milliseconds limit) {
  if (!items) return unexpected(items.error());
  fs::path copy = profile_folder / "claude-plugin";
  if (auto prepared = prepare_plugin_copy(items->plugin_folder, items->session_program, copy); !prepared) {
    return unexpected(prepared.error());
  }
  auto run = [&](std::vector<std::string> args) {
    return run_claude_code_off_thread<ClaudeCommandOutcome>(
        pools, [args = std::move(args), limit]() -> expected<ClaudeCommandOutcome, std::string> {
          return run_plugin_command(args, limit);
        });
  };
  auto registered = run({"plugin", "marketplace", "add", path_text(copy)});
  if (!registered) return unexpected(registered.error());
  const auto* finished = std::get_if<ClaudeFinished>(&*registered);
  if (finished == nullptr || finished->exit_code != 0) return claude_code_install_outcome(*registered);
  auto installed = run(kInstallArgs);
  if (!installed) return unexpected(installed.error());
  return claude_code_install_outcome(*installed);
}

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
