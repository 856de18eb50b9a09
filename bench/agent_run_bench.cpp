// The agent runner against the Claude Code stand-in. Start-up: run_claude_code
// to the first line, p50/p99 over 100 runs, beside a bare posix_spawn of the
// stand-in and a read of its first line (target: p50 under 2 ms above that
// anchor). Throughput: 200 MB of stream-json lines through run_claude_code
// beside a plain read loop over the same bytes (target: within 1.5x; peak
// resident size grows by at most 32 MiB). Preparation: 20 folders, 5
// skills, 10 tools, 100 imports (target: at most 20 ms) beside realpath of
// the same paths.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agent-run/claude_run.h"
#include "agent-run/prepare.h"
#include "agent-run/process.h"
#include "memory.h"

extern char** environ;

namespace {

using namespace nolvane;
using namespace nolvane::agent_run;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kStandinBin = NOLVANE_STANDIN_BIN;

// A temporary folder that lives as long as the object. The benchmarks declare it before their plan
// or setup, so it is destroyed after them.
struct Scratch {
  fs::path root;
  Scratch() {
    // A mutable string, because mkdtemp writes the final name over the six X characters in place.
    std::string tmpl = (fs::temp_directory_path() / "nolvane-agent-run-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    // The error_code form does not throw on a failed removal; an exception leaving a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Writes the script to disk, then prepares a plan whose environment names the folder holding it.
// The scratch folder must outlive the runs of the plan, since the script and the runs folder lie
// inside it.
AgentRunPlan standin_plan(const Scratch& scratch, const std::string& script) {
  fs::path records = scratch.root / "records";
  write_file(records / "script.json", script);
  AgentRunSetup setup;
  setup.model = "standin:script";
  setup.runs_folder = scratch.root / "runs";
  setup.usd = 1;
  setup.secs = 600;
  setup.turns = 1;
  auto plan =
      prepare_agent_run(setup, {}, {{"PATH", kStandinBin}, {"XDG_NOLVANE_STANDIN", records.string()}});
  if (!plan) std::abort();
  // The explicit move is needed: *plan is not a plain local name, so a return would copy it.
  return std::move(*plan);
}

// Works on its own copy, so the caller's order stays. The index is rounded down: for 100 values p
// = 0.5 gives 49.5 and picks index 49, and p = 0.99 gives 98.01 and picks index 98. The list must
// not be empty, as size() - 1 would wrap.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

// A bare start of the plan's program and a read of its first line, in ms.
double anchor_first_line(const AgentRunPlan& plan) {
  auto began = Clock::now();
  auto child = start_child(plan.program, plan.args, plan.environment, plan.start_folder.string());
  if (!child) std::abort();
  // Gives the child end of input, so it cannot wait for a prompt.
  close_fd(child->stdin_fd);
  char c = 0;
  // Reads one byte at a time to stop right at the newline; end of output or a read error ends the
  // loop too.
  while (::read(child->stdout_fd, &c, 1) == 1 && c != '\n') {
  }
  // Taken before the clean-up, so the child's exit is not part of the start-up time.
  double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  // Closed before the reap: a child blocked on a full pipe would not exit while this side waits
  // for it.
  close_fd(child->stdout_fd);
  close_fd(child->stderr_fd);
  (void)reap_child(child->pid);
  return ms;
}

void BM_StartUpToFirstLine(benchmark::State& state) {
  Scratch scratch;
  auto plan = standin_plan(scratch, R"({"steps":[{"line":"{\"type\":\"result\",\"is_error\":false}"}]})");
  std::vector<double> runs;
  std::vector<double> anchors;
  for (auto _ : state) {
    // Percentiles need the single times, so the 100 runs happen inside one benchmark iteration.
    // Runs and anchors alternate, which lets a change in machine load touch both lists alike.
    for (int i = 0; i < 100; ++i) {
      auto began = Clock::now();
      double first = 0;
      auto report = run_claude_code(plan, "", [&](std::string_view) {
        // Zero means no line has arrived yet, so later lines leave the first time as it is.
        if (first == 0) first = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      });
      benchmark::DoNotOptimize(report);
      runs.push_back(first);
      anchors.push_back(anchor_first_line(plan));
    }
  }
  state.counters["p50_ms"] = percentile(runs, 0.5);
  state.counters["p99_ms"] = percentile(runs, 0.99);
  state.counters["anchor_p50_ms"] = percentile(anchors, 0.5);
  state.counters["anchor_p99_ms"] = percentile(anchors, 0.99);
  // The difference of the two medians, not the median of the paired differences.
  state.counters["p50_over_anchor_ms"] = percentile(runs, 0.5) - percentile(anchors, 0.5);
}
BENCHMARK(BM_StartUpToFirstLine)->Iterations(1)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kStreamBytes = 200'000'000;

void BM_Throughput(benchmark::State& state) {
  Scratch scratch;
  auto plan = standin_plan(scratch, "{\"steps\":[{\"fill\":" + std::to_string(kStreamBytes) + "}]}");
  double run_s = 0;
  double anchor_s = 0;
  long grown_kib = 0;
  for (auto _ : state) {
    // The peak is a high-water mark that only rises, so without the reset a larger earlier peak
    // would hide the growth of this run.
    bench::reset_peak();
    long before = bench::status_kib("VmHWM");
    std::uint64_t lines = 0;
    auto began = Clock::now();
    auto report = run_claude_code(plan, "", [&](std::string_view) { ++lines; });
    run_s = std::chrono::duration<double>(Clock::now() - began).count();
    // Read before the anchor starts, which keeps the anchor's buffer out of the figure.
    grown_kib = bench::status_kib("VmHWM") - before;
    benchmark::DoNotOptimize(report);

    began = Clock::now();
    auto child = start_child(plan.program, plan.args, plan.environment, plan.start_folder.string());
    if (!child) std::abort();
    close_fd(child->stdin_fd);
    std::vector<char> buffer(8192);
    std::uint64_t newlines = 0;
    ssize_t got = 0;
    while ((got = ::read(child->stdout_fd, buffer.data(), buffer.size())) > 0) {
      // Counts within the got bytes alone, since the rest of the buffer may hold data of an
      // earlier read. Counting also makes the plain loop look at the bytes it reads.
      newlines += static_cast<std::uint64_t>(std::count(buffer.begin(), buffer.begin() + got, '\n'));
    }
    anchor_s = std::chrono::duration<double>(Clock::now() - began).count();
    close_fd(child->stdout_fd);
    close_fd(child->stderr_fd);
    (void)reap_child(child->pid);
    benchmark::DoNotOptimize(newlines);
  }
  state.counters["run_s"] = run_s;
  state.counters["anchor_s"] = anchor_s;
  state.counters["ratio"] = run_s / anchor_s;
  // KiB to MiB: a growth of 32768 KiB is reported as 32.
  state.counters["peak_growth_mib"] = static_cast<double>(grown_kib) / 1024.0;
}
BENCHMARK(BM_Throughput)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Preparation(benchmark::State& state) {
  Scratch scratch;
  AgentRunSetup setup;
  setup.model = "m";
  setup.runs_folder = scratch.root / "runs";
  setup.usd = 1;
  setup.secs = 60;
  setup.turns = 1;
  // Collects what the anchor resolves: 20 folders, 100 imported files and 5 skill folders, 125
  // paths in total.
  std::vector<fs::path> paths;
  std::string claude_md;
  for (int i = 0; i < 20; ++i) {
    fs::path folder = scratch.root / ("folder" + std::to_string(i));
    fs::create_directories(folder);
    setup.folders.push_back({folder.string(), true});
    paths.push_back(folder);
  }
  for (int i = 0; i < 100; ++i) {
    std::string name = "import" + std::to_string(i) + ".md";
    write_file(scratch.root / "folder0" / name, "imported text " + std::to_string(i));
    claude_md += "@" + name + "\n";
    paths.push_back(scratch.root / "folder0" / name);
  }
  // Written after the loop, when the text holds the import lines of all 100 files. They are bare
  // names, and the files lie beside this one in folder0.
  write_file(scratch.root / "folder0" / "CLAUDE.md", claude_md);
  for (int i = 0; i < 5; ++i) {
    fs::path skill = scratch.root / ("skill" + std::to_string(i));
    write_file(skill / "SKILL.md", "a skill");
    setup.skills.push_back(skill.string());
    paths.push_back(skill);
  }
  for (int i = 0; i < 10; ++i) {
    setup.tools.push_back(
        {.name = "tool" + std::to_string(i), .command = "/bin/true", .allowed = {"a", "b"}});
  }
  Environment own = own_process_environment();
  double prepare_ms = 0;
  double anchor_ms = 0;
  for (auto _ : state) {
    auto began = Clock::now();
    auto plan = prepare_agent_run(setup, {}, own);
    // Assigned, not summed, so the counter shows the last iteration; the same holds for the
    // anchor.
    prepare_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
    if (!plan) std::abort();
    began = Clock::now();
    // realpath needs room for PATH_MAX bytes when the caller supplies the buffer.
    char resolved[PATH_MAX];
    for (const auto& path : paths) benchmark::DoNotOptimize(::realpath(path.c_str(), resolved));
    anchor_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  }
  state.counters["prepare_ms"] = prepare_ms;
  state.counters["anchor_ms"] = anchor_ms;
}
BENCHMARK(BM_Preparation)->Unit(benchmark::kMillisecond);

}  // namespace
