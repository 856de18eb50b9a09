// The background loop and the `sync` command against a real nolvane-relay:
// B's device B1 is the app's device (its client put into the state of a
// shell over recording doubles); B2, another device of B, changes what the
// relay knows. Cycles are run one by one while a ManualClock is moved, so
// nothing waits for the loop's sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/background_loop.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/net/devices.h"
#include "core/net/store_adapter.h"
#include "core/outbox/outbox.h"
#include "core/store/outbox.h"
#include "tests/relay_driver.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = core::net;

constexpr std::string_view kRoom = "kitchen";
constexpr std::string_view kLost = R"({"state":"reconnecting","message":"connection lost, reconnecting"})";
constexpr std::string_view kAgain = R"({"state":"connected","message":"connected again"})";

class LoopLive : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<net::live::RelayProcess>(binary);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    clock_.set_ms(*read_clock_ms());
    b_ = net::live::sign_up(server_, "bob@example.org", "bob.042");
    fs::create_directories(dir_.path() / "b1");
    Member b1 = member_with_store(server_, dir_.path() / "b1" / "store.db", b_, "b1",
                                  net::ClientOptions{.clock = &clock_});
    auto published = net::publish_device_http(*b1.client, b_.session);
    ASSERT_TRUE(published) << published.error().to_string();
    b1_identity_ = b1.identity;
    auto connected = b1.client->connect();
    ASSERT_TRUE(connected) << connected.error().to_string();
    core::store::RoomRoles roles;
    roles.owner = b_.person;
    open_room(b1, kRoom, roles);
    b1.client->drop_connection();  // the loop connects it
    app::CoreLock lock = app::lock_app_state(core());
    app::replace_device_client(*lock, std::move(*b1.client));
  }

  app::SharedCore& core() { return *shell_.state->core(); }
  app::AppHandle& app() { return *shell_.handle; }

  app::LoopOptions options() {
    app::LoopOptions o;
    o.clock = &clock_;
    o.sleep = [](std::chrono::milliseconds) { return false; };
    o.spawn = [](std::function<void()> task) { task(); };
    o.random = [](std::span<std::uint8_t>) { return false; };  // the waits are exactly their base
    return o;
  }

  std::size_t count(std::string_view event) const {
    std::size_t n = 0;
    for (const auto& e : shell_.events.events()) n += e.event == event;
    return n;
  }
  std::vector<std::string> connection_events() const { return shell_.events.payloads("connection"); }
  bool connection_up() { return app::lock_app_state(core())->connection_up; }

  // A second device of B that can act on B's account.
  Member second_device() {
    Member owner;
    owner.person.person = b_.person;
    owner.person.session = b_.session;
    owner.person.account = b_.account.copy();
    return new_device(server_, dir_.path(), "b2", owner, "b2");
  }

  core::store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;
  net::live::Person b_;
  std::string b1_identity_;
  app::testing::ReportedErrors reported_;
  app::testing::ShellHarness shell_;
};

TEST_F(LoopLive, AFirstStartWithTheRelayUpConnectsQuietlyAndPassesAtOnceThenOnlyWhenCalledFor) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  EXPECT_TRUE(connection_up());
  EXPECT_TRUE(connection_events().empty());
  EXPECT_EQ(count("changed"), 1u);  // the pass after the connect

  // Quiet cycles run no pass.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(1s);
    loop.cycle();
  }
  EXPECT_EQ(count("changed"), 1u);

  // A notice that calls for a sync: B2 changes a synced setting.
  Member b2 = second_device();
  put_synced_setting(b2, "profile.name", json::Value("Bob"));
  for (int round = 0; round < 50 && count("changed") == 1; ++round) {
    std::this_thread::sleep_for(100ms);  // the notice travels in real time
    loop.cycle();
  }
  EXPECT_GE(count("changed"), 2u);

  // The hourly directory refresh.
  std::this_thread::sleep_for(300ms);
  loop.cycle();
  // The first pass was at the start; 3 s of quiet cycles have passed since.
  const std::size_t before = count("changed");
  clock_.advance(3596s);
  loop.cycle();
  EXPECT_EQ(count("changed"), before);
  clock_.advance(2s);
  loop.cycle();
  EXPECT_EQ(count("changed"), before + 1);
  EXPECT_TRUE(connection_events().empty());
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

TEST_F(LoopLive, AFirstStartWithTheRelayDownBacksOffThenSaysConnectedAgain) {
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  EXPECT_EQ(connection_events(), std::vector<std::string>{std::string(kLost)});
  EXPECT_EQ(loop.connection().attempts, 1u);

  const std::int64_t waits_s[] = {1, 2, 4, 8, 16, 32, 60, 60};
  std::uint32_t attempts = 1;
  for (std::int64_t wait : waits_s) {
    SCOPED_TRACE(wait);
    clock_.advance(std::chrono::seconds(wait) - 1ms);
    loop.cycle();
    EXPECT_EQ(loop.connection().attempts, attempts) << "an attempt came early";
    clock_.advance(1ms);
    loop.cycle();
    EXPECT_EQ(loop.connection().attempts, ++attempts);
  }
  EXPECT_EQ(connection_events().size(), 1u);

  ASSERT_TRUE(relay_->restart());
  clock_.advance(60s);
  loop.cycle();
  EXPECT_TRUE(connection_up());
  EXPECT_EQ(loop.connection().attempts, 0u);
  EXPECT_EQ(connection_events(), (std::vector<std::string>{std::string(kLost), std::string(kAgain)}));
  EXPECT_EQ(count("changed"), 1u);
}

TEST_F(LoopLive, ACommandThatFindsTheConnectionDeadMakesTheNextCycleAnnounceAndTryAtOnce) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  app::lock_app_state(core())->connection_up = false;  // as a command that found it dead
  loop.cycle();
  EXPECT_TRUE(connection_up());  // tried in the same cycle, without waiting
  EXPECT_EQ(connection_events(), (std::vector<std::string>{std::string(kLost), std::string(kAgain)}));
  EXPECT_EQ(count("changed"), 2u);
}

TEST_F(LoopLive, ARefusedDeviceIsToldOnceAndWaitsForANewClientOrACommandThatConnects) {
  Member b2 = second_device();
  json::Value remove;
  remove.set("identity", b1_identity_);
  ok_of(*b2.client, "removeDevice", std::move(remove));

  app::BackgroundLoop loop(app(), options());
  for (int i = 0; i < 20; ++i) {  // ten minutes
    loop.cycle();
    clock_.advance(30s);
  }
  std::vector<std::string> events = connection_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(
      R"({"state":"reconnecting","message":"this device could not sign in: this device is not known to nolvane: )"))
      << events[0];
  EXPECT_EQ(loop.connection().attempts, 0u);

  // A new client for the same address is tried once more.
  {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = std::move(*lock->device).into_store();
    auto client = net::RelayClient::create(std::move(store), server_, {.clock = &clock_});
    ASSERT_TRUE(client) << client.error().to_string();
    app::replace_device_client(*lock, std::move(*client));
  }
  for (int i = 0; i < 5; ++i) {
    loop.cycle();
    clock_.advance(60s);
  }
  EXPECT_EQ(connection_events().size(), 2u);

  // Published again, a sync command connects and the loop goes on with it.
  {
    app::CoreLock lock = app::lock_app_state(core());
    auto published = net::publish_device_http(*lock->device, b_.session);
    ASSERT_TRUE(published) << published.error().to_string();
  }
  auto result = shell_.call("sync", json::Object{});
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << result->error();
  EXPECT_TRUE(connection_up());
  const std::size_t changed = count("changed");
  clock_.advance(3601s);
  loop.cycle();
  EXPECT_EQ(count("changed"), changed + 1);  // a connected cycle with its hourly pass
  EXPECT_EQ(connection_events().size(), 2u);
}

TEST_F(LoopLive, TheSyncCommandFailsOnlyUpToItsPass) {
  // Not set up: the shell's own fresh store.
  {
    app::testing::ShellHarness fresh;
    auto result = fresh.call("sync", json::Object{});
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error(), "this device is not set up yet; log in first");
    EXPECT_TRUE(fresh.events.events().empty());
  }

  // A clean call: one changed and no error.
  auto clean = shell_.call("sync", json::Object{});
  ASSERT_TRUE(clean);
  ASSERT_TRUE(*clean) << clean->error();
  EXPECT_TRUE(clean->value().is_null());
  EXPECT_EQ(count("changed"), 1u);
  EXPECT_EQ(count("error"), 0u);
  EXPECT_TRUE(reported_.texts().empty());

  // A backup running: its text, nothing sent.
  app::lock_app_state(core())->backup_running = true;
  auto busy = shell_.call("sync", json::Object{});
  ASSERT_TRUE(busy);
  ASSERT_FALSE(*busy);
  EXPECT_EQ(busy->error(), "a backup is running; try again in a moment");
  app::lock_app_state(core())->backup_running = false;

  // The relay gone under a live connection: the pass fails and connection_up is cleared.
  relay_->kill_hard();
  auto cut = shell_.call("sync", json::Object{});
  ASSERT_TRUE(cut);
  ASSERT_FALSE(*cut);
  EXPECT_TRUE(cut->error().starts_with("sync failed: ")) << cut->error();
  EXPECT_FALSE(connection_up()) << cut->error();
  EXPECT_EQ(count("changed"), 1u);
}

TEST_F(LoopLive, APostLeftWaitingGoesOutWithinAMinuteWithoutANotice) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  clock_.advance(1s);
  loop.cycle();  // the connected cycle's first look at the outbox
  auto waiting = [&] {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "test");
    auto rows = core::store::waiting_outbox_rows(**store, kRoom);
    if (!rows) throw std::runtime_error(rows.error().message());
    return rows->size();
  };
  {
    // Queued as a post whose flush broke off.
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "test");
    auto queued = core::outbox::enqueue_post(**store, kRoom, "post-1", "hello", {}, *read_clock_ms(clock_));
    ASSERT_TRUE(queued) << queued.error().message();
  }
  ASSERT_EQ(waiting(), 1u);
  int seconds = 0;
  for (; seconds < 61 && waiting() > 0; ++seconds) {
    clock_.advance(1s);
    loop.cycle();
  }
  EXPECT_EQ(waiting(), 0u);
  EXPECT_LE(seconds, 60);
  EXPECT_GE(seconds, 59);  // not before the minute is up
  EXPECT_TRUE(connection_events().empty());
  EXPECT_EQ(count("error"), 0u);
}

}  // namespace
}  // namespace nolvane::e2e
