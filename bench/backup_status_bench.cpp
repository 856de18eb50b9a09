// The backup_status command through the dispatcher with a backup folder of
// 10,000 kept copies: the time of the command, which holds the state lock
// throughout, as a ratio to `du -sb` of the same folder in the same run.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/testing/shell_harness.h"
#include "bench/scratch.h"
#include "core/backup/folder.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"

namespace {

using namespace nolvane;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kCopies = 10'000;

using nolvane::bench::ms_since;

fs::path temp_dir() { return nolvane::bench::temp_dir("nolvane-backup-status-bench"); }

// Throws when either layer of the result is empty, so a command that fails or gives no answer ends
// the run instead of being timed as a quick one.
std::string answer_of(app::testing::ShellHarness& shell, std::string_view name, const json::Value& args) {
  auto answer = shell.call(name, args, std::chrono::seconds(120));
  if (!answer || !*answer) throw std::runtime_error(std::string(name) + " failed");
  return (*answer)->text();
}

// A profile whose backup is on in a Dropbox folder that HOME names, with
// 10,000 copies of 1 to 4 KiB in the backup's files folder.
struct BackedUp {
  fs::path dir = temp_dir();
  // Optional because the harness may be built only after the constructor has written the Dropbox
  // files and set HOME.
  std::optional<app::testing::ShellHarness> shell;
  fs::path place;

  BackedUp() {
    fs::create_directories(dir / "home" / ".dropbox");
    fs::create_directories(dir / "Dropbox");
    std::ofstream(dir / "home" / ".dropbox" / "info.json")
        << R"({"personal":{"path":")" << (dir / "Dropbox").string() << R"("}})";
    if (setenv("HOME", (dir / "home").c_str(), 1) != 0) throw std::runtime_error("HOME");
    shell.emplace(dir / "profile");
    {
      // The lock lives only for this block, so it is released before the commands below run on the
      // same state.
      app::CoreLock lock = app::lock_app_state(*shell->state->core());
      if (!lock->device) throw std::runtime_error("the store did not open");
      core::store::Store& store = **core::net::store_of(*lock->device, "the benchmark");
      if (!core::store::make_account_key(store)) throw std::runtime_error("the account key");
      if (!core::store::set_identity(store, std::string(32, 'a') + "/bench-pc1"))
        throw std::runtime_error("the identity");
    }
    json::Value args = json::Object{};
    args.set("dropboxKind", "personal");
    answer_of(*shell, "backup_turn_on", args);
    answer_of(*shell, "back_up_now", json::Object{});
    {
      app::CoreLock lock = app::lock_app_state(*shell->state->core());
      place = **core::backup::backup_place(**core::net::store_of(*lock->device, "the benchmark"));
    }
    const fs::path copies = core::backup::files_folder(place);
    for (int i = 0; i < kCopies; ++i) {
      // Copy 5 goes to room5 with 1 + 5 % 4 = 2 KiB. The 20 rooms get 500 copies each, and the
      // four sizes 2,500 copies each, 25,000 KiB in total.
      const fs::path path = copies / ("room" + std::to_string(i % 20)) / ("f" + std::to_string(i));
      // An ofstream does not create missing folders; for a room that already exists this call
      // changes nothing.
      fs::create_directories(path.parent_path());
      std::ofstream(path, std::ios::binary) << std::string(1024 * (1 + i % 4), 'x');
    }
  }
};

double du_ms(const fs::path& folder) {
  const auto start = Clock::now();
  // The time includes starting a shell and du itself; the quotes keep a path with spaces in one
  // argument.
  const std::string command = "du -sb '" + folder.string() + "' >/dev/null";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("du failed");
  return ms_since(start);
}

void BM_BackupStatusCommand(benchmark::State& state) {
  // Built on the first call and kept for later ones, so the slow setup stays outside the timed
  // loop.
  static BackedUp* p = new BackedUp();
  double locked = 0;
  double du = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::string status = answer_of(*p->shell, "backup_status", json::Object{});
    const double took = ms_since(start);
    // The library expects seconds: 5 ms is passed as 0.005.
    state.SetIterationTime(took / 1000.0);
    state.PauseTiming();
    // Checked after the clock is read, so the search adds nothing to the figure.
    if (status.find("\"on\":true") == std::string::npos) throw std::runtime_error("the backup is off");
    locked += took;
    du += du_ms(p->place);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["locked_ms"] = locked / n;
  state.counters["du_ms"] = du / n;
  // A ratio of sums, not a mean of ratios: 30 and 60 ms against 10 and 40 ms give 90 / 50 = 1.8,
  // not 2.25.
  state.counters["locked_to_du"] = locked / du;
}
// Manual time makes the reported figure the command alone, without du.
BENCHMARK(BM_BackupStatusCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
