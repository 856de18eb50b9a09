// The small programs the desktop program starts: each tool run's reaper and
// the Claude Code plug-in's tool server. Each is started 15 times (median
// ms) and its private dirty memory read from /proc/PID/smaps_rollup while
// it runs, beside the same program as the desktop program's own mode
// (`nolvane --nolvane-reaper`, `nolvane --nolvane-session`) and, when
// NOLVANE_PREVIOUS_REAPER and NOLVANE_PREVIOUS_SESSION name them, the
// separate programs an earlier version installed. Targets: a start within
// 2x the separate program's and at most 2 MB private dirty.
//   Reaper: started over `sh -c 'echo up; exec cat'`, timed to the tool's
//   first line; its memory read then.
//   Tool server: timed to the answer to "initialize"; its memory read then.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "agent-run/process.h"
#include "app/agents/claude_plugin.h"
#include "app/agents/session_server.h"
#include "scratch.h"

extern char** environ;

namespace {

using namespace nolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kStarts = 15;

struct Scratch {
  fs::path root = bench::temp_dir("nolvane-helper-programs-bench");
  Scratch() = default;
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};
const std::string kDesktop = NOLVANE_DESKTOP_BIN;

struct Started {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// Starts `argv` (argv[0] names the file unless `path` is given) with pipes
// to its standard input and output.
Started spawn_piped(const std::string& path, const std::vector<std::string>& args) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Started started;
  if (::posix_spawn(&started.pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  started.in = in[1];
  started.out = out[0];
  return started;
}

std::string read_line(int fd) {
  std::string line;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

void finish(Started& started) {
  ::close(started.in);
  char buffer[4096];
  while (::read(started.out, buffer, sizeof buffer) > 0) {
  }
  ::close(started.out);
  int status = 0;
  ::waitpid(started.pid, &status, 0);
}

// Private_Dirty of the process in KiB, from smaps_rollup.
long private_dirty_kib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Private_Dirty:")) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

struct Figures {
  double ms = 0;
  double private_dirty_kib = 0;
};

// kStarts starts of `start`, each timed until `ready` has read what says the
// program is up; the memory is read then.
Figures measure(const std::function<Started()>& start, const std::function<void(Started&)>& ready) {
  std::vector<double> times;
  std::vector<double> dirty;
  for (int i = 0; i < kStarts; ++i) {
    const auto began = Clock::now();
    Started started = start();
    ready(started);
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
    dirty.push_back(static_cast<double>(private_dirty_kib(started.pid)));
    finish(started);
  }
  return {median(times), median(dirty)};
}

void report(benchmark::State& state, const std::string& name, const Figures& figures) {
  state.counters[name + "_ms"] = figures.ms;
  state.counters[name + "_private_dirty_kib"] = figures.private_dirty_kib;
}

const std::vector<std::string> kTool = {"/bin/sh", "sh", "-c", "echo up; exec cat"};

void BM_ReaperStart(benchmark::State& state) {
  Scratch scratch;
  const auto up = [](Started& started) {
    if (read_line(started.out) != "up") std::abort();
  };
  for (auto _ : state) {
    const Figures carried = measure(
        [&] {
          auto child = agent_run::start_child("sh", {"-c", "echo up; exec cat"}, {{"PATH", "/bin:/usr/bin"}},
                                              scratch.root.string(), agent_run::ChildStdin::pipe,
                                              agent_run::ChildReaper{std::chrono::milliseconds(0)});
          if (!child) std::abort();
          agent_run::close_fd(child->stderr_fd);
          return Started{child->pid, child->stdin_fd, child->stdout_fd};
        },
        up);
    report(state, "carried", carried);
    std::vector<std::string> mode = {"nolvane-reaper", "--nolvane-reaper", "0"};
    mode.insert(mode.end(), kTool.begin(), kTool.end());
    report(state, "desktop_mode", measure([&] { return spawn_piped(kDesktop, mode); }, up));
    if (const char* previous = std::getenv("NOLVANE_PREVIOUS_REAPER")) {
      std::vector<std::string> args = {"nolvane-reaper", "0"};
      args.insert(args.end(), kTool.begin(), kTool.end());
      const Figures separate = measure([&] { return spawn_piped(previous, args); }, up);
      report(state, "previous_separate", separate);
      state.counters["carried_over_previous"] = carried.ms / separate.ms;
    }
  }
}
BENCHMARK(BM_ReaperStart)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ToolServerStart(benchmark::State& state) {
  Scratch scratch;
  const fs::path copy = scratch.root / "claude-plugin";
  if (!app::write_plugin_folder(app::built_in_plugin_files(), app::session_server_program(), copy))
    std::abort();
  const std::string written = (copy / app::kSessionServerFile).string();
  const auto answered = [](Started& started) {
    const std::string request =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
        "\n";
    if (::write(started.in, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
      std::abort();
    if (read_line(started.out).find("\"id\":1") == std::string::npos) std::abort();
  };
  for (auto _ : state) {
    const Figures carried = measure([&] { return spawn_piped(written, {"nolvane-session"}); }, answered);
    report(state, "carried", carried);
    report(state, "desktop_mode",
           measure([&] { return spawn_piped(kDesktop, {"nolvane", std::string(app::kSessionMode)}); },
                   answered));
    if (const char* previous = std::getenv("NOLVANE_PREVIOUS_SESSION")) {
      const Figures separate = measure([&] { return spawn_piped(previous, {"nolvane-session"}); }, answered);
      report(state, "previous_separate", separate);
      state.counters["carried_over_previous"] = carried.ms / separate.ms;
    }
  }
}
BENCHMARK(BM_ToolServerStart)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
