// A quiet connected cycle of the background loop: the restore seams, the
// lock, the look at the event queue and the directory refresh time, the
// release, and the steps after it as no-ops; no pass. The target is at most
// 1 ms a cycle, so the idle loop stays far below 1% of a core.
//
// Runs against a real nolvane-relay (NOLVANE_RELAY_BIN, or the one this
// build makes): device B1 connects and passes once, then every iteration is
// one cycle with the clock standing still, so no hourly refresh and no
// outbox look fall due.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "app/loop/background_loop.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/ops/devices.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

namespace fs = std::filesystem;

// Device B1 of a new person, published on a fresh relay and handed to a
// shell over recording doubles, not connected yet.
struct LoopBenchSetup {
  explicit LoopBenchSetup(const Clock& clock) {
    if (relay.address().empty()) throw std::runtime_error("the relay did not start");
    const auto person = core::net::live::sign_up(relay.address(), "bob@example.org", "bob.042");
    fs::create_directories(dir.path() / "b1");
    e2e::Member b1 = e2e::member_with_store(relay.address(), dir.path() / "b1" / "store.db", person, "b1",
                                            core::net::ClientOptions{.clock = &clock});
    if (!core::net::publish_device_http(*b1.client, person.session)) throw std::runtime_error("publish");
    app::replace_device_client(*app::lock_app_state(*shell.state->core()), std::move(*b1.client));
  }
  core::store::testing::TempDir dir;
  core::net::live::RelayProcess relay{e2e::relay_binary()};
  app::testing::ShellHarness shell;
};

void BM_QuietConnectedCycle(benchmark::State& bench) {
  ManualClock clock(*read_clock_ms());
  LoopBenchSetup setup(clock);
  app::testing::ShellHarness& shell = setup.shell;
  app::LoopOptions options;
  options.clock = &clock;
  options.spawn = [](std::function<void()> task) { task(); };
  auto nothing = [](app::AppHandle&) {};
  options.steps.exchange = nothing;
  options.steps.show = [](app::AppHandle&, const std::vector<app::Notification>&) {};
  app::BackgroundLoop loop(*shell.handle, std::move(options));
  loop.cycle();  // connects and passes
  if (!app::lock_app_state(*shell.state->core())->connection_up) throw std::runtime_error("no connection");
  loop.cycle();  // the first outbox look

  for (auto _ : bench) loop.cycle();
}
BENCHMARK(BM_QuietConnectedCycle)->Unit(benchmark::kMicrosecond);

// User and system CPU of this process so far, in seconds.
double process_cpu_seconds() {
  std::ifstream stat("/proc/self/stat");
  std::string line;
  std::getline(stat, line);
  // The command name may hold spaces; the fields after it are plain.
  std::istringstream fields(line.substr(line.rfind(')') + 2));
  std::string skipped;
  for (int field = 3; field <= 13; ++field) fields >> skipped;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The idle loop as the program runs it (its real one-second sleep, the real
// steps, the system clock) for 60 s with the relay up and nothing
// happening; the figure is the process's CPU as a percentage of one core.
void BM_IdleLoopCpu(benchmark::State& bench) {
  LoopBenchSetup setup(system_clock());
  constexpr auto kSpan = std::chrono::seconds(60);
  double percent = 0;
  for (auto _ : bench) {
    const auto end = std::chrono::steady_clock::now() + kSpan;
    app::LoopOptions options;
    options.sleep = [end](std::chrono::milliseconds pause) {
      std::this_thread::sleep_for(pause);
      return std::chrono::steady_clock::now() < end;
    };
    app::BackgroundLoop loop(*setup.shell.handle, std::move(options));
    loop.cycle();  // connects and passes before the measure starts
    const double before = process_cpu_seconds();
    const auto started = std::chrono::steady_clock::now();
    loop.run();
    const std::chrono::duration<double> span = std::chrono::steady_clock::now() - started;
    percent = 100.0 * (process_cpu_seconds() - before) / span.count();
  }
  bench.counters["cpu_percent_of_one_core"] = percent;
}
BENCHMARK(BM_IdleLoopCpu)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace nolvane
