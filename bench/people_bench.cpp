// `add_person` through the dispatcher against a real nolvane-relay: A adds
// B, who has ten devices, to a new room of A's each iteration. The command
// should make one personDevices request, ten takeKeyPackage requests and one
// flush of the room, whose sends are the adding commit and the "room" message
// that tells the newcomers the room's name; a proxy counts the requests and
// the counters report them per call.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane {
namespace {

using e2e::Member;

constexpr int kDevices = 10;

void BM_AddPersonWithTenDevices(benchmark::State& state) {
  // Ten key packages taken at once would meet the relay's rate windows.
  e2e::ThreeDevices world({"--rate-window-ms", "1"});
  std::vector<Member> others;
  for (int i = 1; i < kDevices; ++i) {
    const std::string name = "b" + std::to_string(i + 1);
    std::filesystem::create_directories(world.folder() / name);
    others.push_back(e2e::new_device(world.server(), world.folder() / name, name, world.b1_,
                                     "pad-" + std::to_string(100000 + i)));
  }
  e2e::RewriteProxy proxy(world.relay().port());
  world.speak_through(world.a1_, proxy.address());
  Member& owner = world.a1_;

  app::testing::ShellHarness shell;
  app::CoreState& core = shell.state->core()->state;
  auto count = [&](std::string_view op) { return static_cast<double>(proxy.requests_of(op).size()); };
  double directory = 0, packages = 0, sends = 0;
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string room = "bench-" + std::to_string(round++);
    world.open_room(owner, room, "Bench");
    e2e::publish_key_packages(world.b1_, 1);
    for (Member& m : others) e2e::publish_key_packages(m, 1);
    core.device.emplace(std::move(*owner.client));
    core.connection_up = true;
    const double directory_before = count("personDevices"), packages_before = count("takeKeyPackage"),
                 sends_before = count("send");
    state.ResumeTiming();

    auto added = shell.call("add_person", app::testing::object_of({{"room", room}, {"name", "bob.042"}}),
                            std::chrono::seconds(120));

    state.PauseTiming();
    if (!added || !*added) throw std::runtime_error(added ? added->error() : "add_person did not answer");
    if (json::write(**added) != std::to_string(kDevices)) throw std::runtime_error("not every device added");
    directory += count("personDevices") - directory_before;
    packages += count("takeKeyPackage") - packages_before;
    sends += count("send") - sends_before;
    // The next room is made with the same client, outside the shell.
    owner.client = std::make_unique<core::net::RelayClient>(std::move(*core.device));
    core.device.reset();
    state.ResumeTiming();
  }
  const double rounds = static_cast<double>(round);
  state.counters["personDevices"] = directory / rounds;
  state.counters["takeKeyPackage"] = packages / rounds;
  state.counters["send"] = sends / rounds;
}
BENCHMARK(BM_AddPersonWithTenDevices)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nolvane
