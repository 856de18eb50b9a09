// How soon a post reaches the other person: A posts with the screens'
// `send_with_attachments` command (no files) into a room B is a member of;
// B's app runs its real background loop (the task pool's sleep, the system
// clock). Each of 50 posts is timed from the call of the command to the
// `changed` event after which B's store holds it; the figures are p50 and
// p95 beside the same percentiles of the command itself, whose time is the
// relay's round trip for one post plus A's store writes. The target: p50
// within 3 times that round trip plus one store write (about 20 ms here).
//
// Runs against a real nolvane-relay (NOLVANE_RELAY_BIN, or the one this
// build makes) on loopback.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/commands/attachments.h"
#include "app/commands/posting.h"
#include "app/loop/background_loop.h"
#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "tests/relay_driver.h"

namespace nolvane {
namespace {

using namespace core;
using e2e::Member;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::string_view kRoom = "bench";
constexpr int kPosts = 50;

// B's window events: the time of each `changed`.
class ChangedTimes final : public platform::EventSink {
 public:
  void emit(std::string_view event, std::string_view) override {
    if (event != "changed") return;
    {
      std::lock_guard lock(mutex_);
      last_ = Steady::now();
      ++count_;
    }
    changed_.notify_all();
  }
  // Waits for a `changed` after the `seen`-th one; its count and time.
  std::pair<std::uint64_t, Steady::time_point> wait_after(std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ > seen; }))
      throw std::runtime_error("B saw no change within 30 s");
    return {count_, last_};
  }
  std::uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  Steady::time_point last() {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t count_ = 0;
  Steady::time_point last_{};
};

struct TwoPeople {
  store::testing::TempDir dir;
  std::unique_ptr<net::live::RelayProcess> relay;
  ChangedTimes b_events;  // outlives B's shell, whose loop emits into it
  app::testing::ShellHarness a_shell;
  app::testing::ShellHarness b_shell;

  TwoPeople() {
    relay = std::make_unique<net::live::RelayProcess>(e2e::relay_binary());
    const std::string server = relay->address();
    if (server.empty()) throw std::runtime_error("the relay did not start");
    fs::create_directories(dir.path() / "a");
    fs::create_directories(dir.path() / "b");
    Member a =
        e2e::new_person_device(server, dir.path() / "a", "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    Member b =
        e2e::new_person_device(server, dir.path() / "b", "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    store::RoomRoles roles;
    roles.owner = a.person_id();
    e2e::open_room(a, kRoom, roles);
    e2e::publish_key_packages(b, 1);
    const Bytes package = e2e::take_key_package(a, b.identity);
    if (!outbox::enqueue_change(a.store(), kRoom, "add-b", {package}, {}, *store::now_ms(a.store())))
      throw std::runtime_error("adding B");
    e2e::flush_outbox(a, kRoom);
    e2e::read_room(a, kRoom);
    e2e::send_welcomes(a);
    e2e::join_from_welcome(b, e2e::wait_for_welcome(b, kRoom), roles, a);

    {
      app::CoreLock lock = app::lock_app_state(*a_shell.state->core());
      lock->device.emplace(std::move(*a.client));
      lock->connection_up = true;
    }
    b.client->drop_connection();  // B's loop connects it
    app::replace_device_client(*app::lock_app_state(*b_shell.state->core()), std::move(*b.client));
    b_shell.handle = std::make_unique<app::AppHandle>(
        app::AppHandle{*b_shell.state,
                       {b_shell.window, b_shell.notifier, b_shell.dialogs, b_shell.opener, b_events},
                       b_shell.pools,
                       "1.4.2",
                       app::detect_picture_kind});
    app::start_background_loop(*b_shell.handle);
  }

  // B's last arrival number, and the time of B's last `changed`, read
  // under B's lock: the pass that takes a post in sends its `changed` under
  // it, so once the post is seen the last `changed` is that one.
  std::pair<std::int64_t, Steady::time_point> b_last_arrived() {
    app::CoreLock lock = app::lock_app_state(*b_shell.state->core());
    auto store = net::store_of(*lock->device, "the benchmark");
    if (!store) throw std::runtime_error("B's store is not open");
    auto last = store::last_arrived(**store);
    if (!last) throw std::runtime_error(last.error().message());
    return {last->value_or(0), b_events.last()};
  }

  void send(int n) {
    json::Value args = app::testing::object_of({{"room", std::string(kRoom)},
                                                {"text", "post " + std::to_string(n)},
                                                {"mentions", json::Value(json::Array{})},
                                                {"files", json::Value(json::Array{})}});
    auto sent = app::commands::send_with_attachments_body(*a_shell.handle, app::CommandArgs(args));
    if (!sent) throw std::runtime_error(sent.error());
  }

  // Sends one post and waits until B holds it; the command's time and the
  // time to B's `changed`.
  std::pair<double, double> one_post(int n) {
    const std::int64_t before = b_last_arrived().first;
    std::uint64_t seen = b_events.count();
    const auto start = Steady::now();
    send(n);
    const auto sent = Steady::now();
    for (;;) {
      seen = b_events.wait_after(seen).first;
      const auto [last, at] = b_last_arrived();
      if (last > before) {
        using Ms = std::chrono::duration<double, std::milli>;
        return {Ms(sent - start).count(), Ms(at - start).count()};
      }
    }
  }
};

double percentile(std::vector<double> values, double p) {
  std::ranges::sort(values);
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

void BM_PostToTheOtherPerson(benchmark::State& bench) {
  TwoPeople people;
  // B's loop connects and passes once; a first post settles both sides.
  people.one_post(0);
  std::vector<double> sends;
  std::vector<double> deliveries;
  for (auto _ : bench) {
    for (int n = 1; n <= kPosts; ++n) {
      auto [send, delivery] = people.one_post(n);
      sends.push_back(send);
      deliveries.push_back(delivery);
    }
  }
  bench.counters["delivery_p50_ms"] = percentile(deliveries, 0.50);
  bench.counters["delivery_p95_ms"] = percentile(deliveries, 0.95);
  bench.counters["send_p50_ms"] = percentile(sends, 0.50);
  bench.counters["send_p95_ms"] = percentile(sends, 0.95);
}
BENCHMARK(BM_PostToTheOtherPerson)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace nolvane
