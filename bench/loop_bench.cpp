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

#include <filesystem>
#include <stdexcept>

#include "app/background_loop.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/net/devices.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

namespace fs = std::filesystem;

void BM_QuietConnectedCycle(benchmark::State& bench) {
  core::store::testing::TempDir dir;
  core::net::live::RelayProcess relay(e2e::relay_binary());
  if (relay.address().empty()) throw std::runtime_error("the relay did not start");
  ManualClock clock(*read_clock_ms());
  const auto person = core::net::live::sign_up(relay.address(), "bob@example.org", "bob.042");
  fs::create_directories(dir.path() / "b1");
  e2e::Member b1 = e2e::member_with_store(relay.address(), dir.path() / "b1" / "store.db", person, "b1",
                                          core::net::ClientOptions{.clock = &clock});
  if (!core::net::publish_device_http(*b1.client, person.session)) throw std::runtime_error("publish");

  app::testing::ShellHarness shell;
  app::replace_device_client(*app::lock_app_state(*shell.state->core()), std::move(*b1.client));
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

}  // namespace
}  // namespace nolvane
