// The background loop and the `sync` command against a real nolvane-relay:
// B's device B1 is the app's device in the first tests; in the notification
// tests A's device A1 is, while B1 posts and A2, A's other device, posts too.
// B's device B1 is the app's device (its client put into the state of a
// shell over recording doubles); B2, another device of B, changes what the
// relay knows. Cycles are run one by one while a ManualClock is moved, so
// nothing waits for the loop's sleep.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include "app/backup/thin_kept_files.h"
#include "app/commands/attachments.h"
#include "app/commands/delete_account.h"
#include "app/commands/room_messages.h"
#include "app/loop/background_loop.h"
#include "app/loop/post_sender.h"
#include "app/shell/startup.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "app/testing/stepped_loop.h"
#include "base/clock.h"
#include "core/files/keep_times.h"
#include "core/net/fixtures/tcp_proxy.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/posting.h"
#include "core/ops/remove_leave.h"
#include "core/ops/room_files.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/rooms.h"
#include "core/store/welcomes.h"
#include "core/sync/deliver.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;

// Until a taker of the state lock waits for the client the loop's pass has
// lent for its request.
void await_a_taker_waiting_for_the_client(app::SharedCore& core) {
  while (app::lock_for_reading(core)->background_waiters == 0) std::this_thread::sleep_for(1ms);
}
namespace fs = std::filesystem;
namespace net = core::net;

constexpr std::string_view kLost = R"({"state":"reconnecting","message":"connection lost, reconnecting"})";
constexpr std::string_view kAgain = R"({"state":"connected","message":"connected again"})";

// A thread a test starts from a proxy's rule, joined when the test ends.
struct Waiter {
  std::thread thread;
  ~Waiter() {
    if (thread.joinable()) thread.join();
  }
};

class LoopLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    clock_.set_ms(*read_clock_ms());
    b_ = net::live::sign_up(server_, "bob@example.org", "bob.042");
    fs::create_directories(dir_.path() / "b1");
    net::ClientOptions client_options{.clock = &clock_};
    adjust_limits(client_options.limits);
    Member b1 = member_with_store(server_, dir_.path() / "b1" / "store.db", b_, "b1", client_options);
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

  virtual void adjust_limits(net::ConnectionLimits&) {}
  app::SharedCore& core() { return *shell_.state->core(); }
  app::AppHandle& app() { return *shell_.handle; }

  app::LoopOptions options() {
    app::LoopOptions o = app::testing::stepped_loop_options(clock_);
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

  std::optional<app::CommandResult> post(const char* text,
                                         std::chrono::milliseconds limit = std::chrono::minutes(6)) {
    json::Value args;
    args.set("room", kRoom);
    args.set("text", text);
    args.set("mentions", json::Value(json::Array{}));
    return shell_.call("post", args, limit);
  }

  // The room's sealed entries at the relay, the opening record aside.
  std::size_t placed_at_relay() {
    app::CoreLock lock = app::lock_app_state(core());
    json::Value body;
    body.set("room", kRoom);
    body.set("from", 0);
    const json::Value page = ok_of(*lock->device, "read", std::move(body));
    std::size_t n = 0;
    for (const json::Value& entry : *page.find("entries")->if_array()) n += entry.find("bytes") != nullptr;
    return n;
  }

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

  app::lock_app_state(core())->connection_lost = true;  // as after a connection that went down
  app::BackgroundLoop loop(app(), options());
  for (int i = 0; i < 20; ++i) {  // ten minutes
    loop.cycle();
    clock_.advance(30s);
  }
  std::vector<std::string> events = connection_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].starts_with(
      R"({"state":"removed","message":"this device could not sign in: this device is not known to nolvane: )"))
      << events[0];
  EXPECT_EQ(loop.connection().attempts, 0u);

  // A post is told the refusal rather than left waiting for a connect that
  // never comes.
  auto posted = post("hello");
  ASSERT_TRUE(posted);
  ASSERT_FALSE(*posted);
  EXPECT_TRUE(posted->error().starts_with("this device could not sign in: ")) << posted->error();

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

// Posts that waited for the relay when it refused this device are not sent,
// with the refusal's text, as a post refused by the relay; nothing is left
// "Sending…".
TEST_F(LoopLive, PostsQueuedBeforeARefusedDeviceAreNotSentWithTheRefusal) {
  const auto text_of = [&](std::string_view name) {
    auto answer = shell_.call(name, json::Object{});
    if (!answer) return std::string("no answer");
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  };
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  // A computer still in the account keeps its copy.
  EXPECT_EQ(text_of("clear_this_computer"), "error: " + std::string(app::commands::kStillLinked));
  for (const char* text : {"one", "two"}) {
    auto posted = post(text);
    ASSERT_TRUE(posted && *posted) << (posted ? posted->error() : "no answer");
  }
  ASSERT_TRUE(relay_->restart());
  {
    Member b2 = second_device();
    json::Value remove;
    remove.set("identity", b1_identity_);
    ok_of(*b2.client, "removeDevice", std::move(remove));
  }
  const std::size_t changed = count("changed");
  loop.cycle();
  EXPECT_GT(count("changed"), changed);
  EXPECT_NE(text_of("status").find(R"("deviceRemoved":true)"), std::string::npos) << text_of("status");
  expected<std::vector<app::rows::MessageView>, std::string> rows = unexpected(std::string("not read"));
  {
    app::CoreLock lock = app::lock_app_state(core());
    rows = app::commands::room_message_rows(**net::store_of(*lock->device, "test"), kRoom);
  }
  ASSERT_TRUE(rows) << rows.error();
  std::vector<std::string> texts;
  for (const auto& row : *rows) {
    if (row.kind != "message") continue;
    SCOPED_TRACE(row.text);
    texts.push_back(row.text);
    EXPECT_EQ(row.delivery, "failed");
    ASSERT_TRUE(row.failed_reason);
    EXPECT_TRUE(row.failed_reason->starts_with("this device could not sign in: ")) << *row.failed_reason;
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "two"}));

  // Its copy cleared, the computer is back at its first start.
  EXPECT_EQ(text_of("clear_this_computer"), "null");
  EXPECT_TRUE(text_of("status").starts_with(R"({"stage":"login")")) << text_of("status");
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

// A post while the relay cannot be reached is taken and waits; the loop's
// connect, once the relay is back, sends it, once, with no second call.
TEST_F(LoopLive, APostWhileTheRelayIsDownWaitsAndGoesOutOnceWhenItIsBack) {
  auto delivery = [&] {
    app::CoreLock lock = app::lock_app_state(core());
    auto rows = app::commands::room_message_rows(**net::store_of(*lock->device, "test"), kRoom);
    if (!rows) throw std::runtime_error(rows.error());
    std::vector<std::string> deliveries;
    for (const auto& row : *rows)
      if (row.kind == "message") deliveries.push_back(row.delivery);
    return deliveries;
  };
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_EQ(connection_events(), std::vector<std::string>{std::string(kLost)});
  // Backed off: the next attempt is 16 s away.
  for (std::int64_t wait : {1, 2, 4, 8}) {
    clock_.advance(std::chrono::seconds(wait));
    loop.cycle();
  }
  ASSERT_EQ(loop.connection().attempts, 5u);

  auto posted = post("while away");
  ASSERT_TRUE(posted);
  ASSERT_TRUE(*posted) << posted->error();
  EXPECT_EQ(delivery(), std::vector<std::string>{"waiting"});
  EXPECT_FALSE(connection_up());

  ASSERT_TRUE(relay_->restart());
  // The waiting post asked for a connect: the next cycle tries at once.
  loop.cycle();
  ASSERT_TRUE(connection_up());
  EXPECT_EQ(delivery(), std::vector<std::string>{"sent"});
  // A minute of cycles and a sync later, the room holds that one post.
  for (int seconds = 0; seconds < 61; ++seconds) {
    clock_.advance(1s);
    loop.cycle();
  }
  auto again = shell_.call("sync", json::Object{});
  ASSERT_TRUE(again && *again) << (again ? again->error() : "sync did not answer");
  EXPECT_EQ(placed_at_relay(), 1u);
  EXPECT_EQ(delivery(), std::vector<std::string>{"sent"});
}

// The relay stopped with SIGSTOP. A first post parks its send; its answer's
// wait runs out (1 s here) and the connection counts as dead. The loop's
// reconnect then waits on the stopped relay (open is 5 min here), and a
// `sync`, which needs the relay, waits for that connect. Meanwhile every
// command that needs no relay answers, the loop's connect still waiting when
// it does: neither connect may hold the state lock. Once the relay goes on,
// the loop's connect ends, the sync answers, and both posts arrive once, in
// order.
class LoopLiveQuietRelay : public LoopLive {
 protected:
  void adjust_limits(net::ConnectionLimits& limits) override {
    limits.answer = 1s;
    limits.open = 5min;
  }

  bool connecting() { return app::lock_app_state(core())->connecting; }

  // The relay stopped with SIGSTOP until go_on (or the test's end); the
  // threads started meanwhile are joined once it goes on.
  struct Stopped {
    pid_t pid;
    std::vector<std::thread> threads;
    explicit Stopped(pid_t p) : pid(p) { ::kill(pid, SIGSTOP); }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    void go_on() {
      ::kill(pid, SIGCONT);
      for (std::thread& t : threads)
        if (t.joinable()) t.join();
    }
    ~Stopped() { go_on(); }
  };

  // A post into the stopped relay: its parked send's wait runs out and the
  // connection counts as dead.
  void post_until_the_connection_is_dead(const std::string& text) {
    auto first = post(text.c_str());
    ASSERT_TRUE(first && *first) << (first ? first->error() : "no answer");
    for (int look = 0; look < 3000 && connection_up(); ++look) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(connection_up()) << "the parked send's wait ran out: the connection counts as dead";
    ASSERT_TRUE(app::lock_app_state(core())->connection_lost);
  }

  // The loop's reconnect on a thread of `stopped`, once it waits on the relay.
  void start_loop_connect(app::BackgroundLoop& loop, Stopped& stopped) {
    stopped.threads.emplace_back([&loop] { loop.cycle(); });
    for (int look = 0; look < 3000 && !connecting(); ++look) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connecting()) << "the loop did not start its connect";
  }

  // The room's messages here, text and delivery.
  std::vector<std::pair<std::string, std::string>> own_messages() {
    app::CoreLock lock = app::lock_app_state(core());
    auto rows = app::commands::room_message_rows(**net::store_of(*lock->device, "test"), kRoom);
    if (!rows) throw std::runtime_error(rows.error());
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& row : *rows)
      if (row.kind == "message") out.emplace_back(row.text, row.delivery);
    return out;
  }
};

// The relay stopped with SIGSTOP. A first post parks its send; its answer's
// wait runs out (1 s here) and the connection counts as dead. The loop's
// reconnect then waits on the stopped relay (open is 5 min here), and a
// `sync`, which needs the relay, waits for that connect. Meanwhile every
// command that needs no relay answers, the loop's connect still waiting when
// it does: neither connect may hold the state lock. Once the relay goes on,
// the loop's connect ends, the sync answers, and both posts arrive once, in
// order.
TEST_F(LoopLiveQuietRelay, CommandsThatNeedNoRelayAnswerWhileTheConnectWaitsAndBothPostsArriveOnceInOrder) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  Stopped stopped(relay_->pid());
  ASSERT_NO_FATAL_FAILURE(post_until_the_connection_is_dead("one"));
  ASSERT_NO_FATAL_FAILURE(start_loop_connect(loop, stopped));
  std::atomic<bool> sync_answered = false;
  std::optional<app::CommandResult> synced;
  stopped.threads.emplace_back([&] {
    synced = shell_.call("sync", json::Object{}, std::chrono::minutes(6));
    sync_answered = true;
  });

  json::Value room_args;
  room_args.set("room", kRoom);
  const struct Row {
    const char* name;
    json::Value args;
  } rows[] = {
      {"messages", room_args},
      {"rooms", json::Value(json::Object{})},
      {"post", {}},
      {"messages", room_args},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto answer = row.args.is_null() ? post("two") : shell_.call(row.name, row.args, std::chrono::minutes(6));
    ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    EXPECT_TRUE(connecting()) << "the command answered only once the connect to the stopped relay had ended";
  }
  EXPECT_FALSE(sync_answered) << "the sync waits for the loop's connect";

  stopped.go_on();
  EXPECT_TRUE(connection_up());
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error() : "no answer");
  for (int round = 0; round < 200; ++round) {
    for (int look = 0; look < 100 && !app::lock_app_state(core())->rooms_sending.empty(); ++look)
      std::this_thread::sleep_for(10ms);
    const auto now = own_messages();
    if (now.size() == 2 && now[0].second == "sent" && now[1].second == "sent") break;
    clock_.advance(61s);
    loop.cycle();
    std::this_thread::sleep_for(20ms);
  }
  using Rows = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(own_messages(), (Rows{{"one", "sent"}, {"two", "sent"}}));
  EXPECT_EQ(placed_at_relay(), 2u);  // each once
}

// The relay stopped, the connection dead. Commands that need the relay
// (Rename, the display name, the invite list) wait with the lock let go: for
// the loop's connect, or for a connect of the first of them, which the loop
// then leaves alone. `messages` answers meanwhile; once the relay goes on,
// every one of them answers and did its work.
TEST_F(LoopLiveQuietRelay, CommandsThatNeedTheRelayWaitOffTheLockForWhicheverConnectRuns) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  json::Value room_args;
  room_args.set("room", kRoom);
  enum class Connects { Loop, Command };
  int round = 0;
  for (Connects who : {Connects::Loop, Connects::Command}) {
    SCOPED_TRACE(who == Connects::Loop ? "the loop connects" : "a command connects");
    ++round;
    Stopped stopped(relay_->pid());
    ASSERT_NO_FATAL_FAILURE(post_until_the_connection_is_dead("dead " + std::to_string(round)));
    if (who == Connects::Loop) {
      ASSERT_NO_FATAL_FAILURE(start_loop_connect(loop, stopped));
    }

    json::Value rename = room_args;
    rename.set("name", "Renamed " + std::to_string(round));
    json::Value display;
    display.set("name", "Bob " + std::to_string(round));
    const struct Row {
      const char* name;
      json::Value args;
    } rows[] = {
        {"rename_room", rename}, {"set_display_name", display}, {"invites", json::Value(json::Object{})}};
    std::vector<std::optional<app::CommandResult>> answers(std::size(rows));
    std::atomic<int> answered = 0;
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      stopped.threads.emplace_back([&, i] {
        answers[i] = shell_.call(rows[i].name, rows[i].args, std::chrono::minutes(6));
        ++answered;
      });
    }
    for (int look = 0; look < 3000 && !connecting(); ++look) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(connecting());
    // Reads answer while the connect waits; the loop starts no second connect.
    for (int i = 0; i < 3; ++i) {
      auto read = shell_.call("messages", room_args, std::chrono::minutes(6));
      ASSERT_TRUE(read && *read) << (read ? read->error() : "no answer");
    }
    if (who == Connects::Command) loop.cycle();
    EXPECT_TRUE(connecting()) << "the connect to the stopped relay ended early";
    EXPECT_EQ(answered.load(), 0) << "a command answered before the relay went on";

    stopped.go_on();
    for (std::size_t i = 0; i < std::size(rows); ++i) {
      SCOPED_TRACE(rows[i].name);
      ASSERT_TRUE(answers[i] && *answers[i]) << (answers[i] ? answers[i]->error() : "no answer");
    }
    EXPECT_TRUE(connection_up());
    auto names = shell_.call("rooms", json::Value(json::Object{}), std::chrono::minutes(6));
    ASSERT_TRUE(names && *names);
    EXPECT_NE(json::write(names->value()).find("Renamed " + std::to_string(round)), std::string::npos)
        << json::write(names->value());
  }
}

// A backup takes the client while the loop's connect and a command wait:
// the command answers at once with the backup's text (no use of the lent
// client), the loop's connect is dropped once it ends, and once the client
// is back the loop connects at once.
TEST_F(LoopLiveQuietRelay, AClientLentWhileACommandWaitsForTheConnectEndsTheWait) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  {
    Stopped stopped(relay_->pid());
    ASSERT_NO_FATAL_FAILURE(post_until_the_connection_is_dead("dead"));
    ASSERT_NO_FATAL_FAILURE(start_loop_connect(loop, stopped));
    std::optional<app::CommandResult> renamed;
    std::atomic<bool> answered = false;
    stopped.threads.emplace_back([&] {
      json::Value args;
      args.set("room", kRoom);
      args.set("name", "Renamed");
      renamed = shell_.call("rename_room", args, std::chrono::minutes(6));
      answered = true;
    });
    std::this_thread::sleep_for(100ms);  // not an assertion: lets the command reach its wait
    auto lent =
        app::LentDevice::lend(shell_.state->core(), app::lock_app_state(core()), app::LongJob::Backup);
    ASSERT_TRUE(lent) << lent.error();
    for (int look = 0; look < 3000 && !answered; ++look) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(answered) << "the lend did not end the wait; the connect to the stopped relay still runs";
    EXPECT_TRUE(connecting());
    stopped.go_on();
    ASSERT_TRUE(renamed);
    ASSERT_FALSE(*renamed);
    EXPECT_EQ(renamed->error(), "a backup is running; try again in a moment");
  }
  loop.cycle();
  EXPECT_TRUE(connection_up());
}

// With the relay's own time limits, which a quit must not wait out.
class LoopLiveQuit : public LoopLiveQuietRelay {
 protected:
  void adjust_limits(net::ConnectionLimits&) override {}
};

// The relay stopped after the connect, three posts, the loop's pass waiting
// on the relay for their answers and the third post's command still queued:
// the quit ends the tasks well within its wait and takes the queued post.
// After a start with the relay back, each post arrives once.
TEST_F(LoopLiveQuit, AQuitWhileTheRelayHangsEndsAtOnceAndEachPostArrivesOnceAfterTheNextStart) {
  auto loop = std::make_shared<app::BackgroundLoop>(app(), options());
  loop->cycle();
  ASSERT_TRUE(connection_up());
  {
    Stopped stopped(relay_->pid());
    for (const char* text : {"first of three", "second of three"}) {
      auto posted = post(text, 2s);
      ASSERT_TRUE(posted && *posted) << (posted ? posted->error() : "no answer within 2 s");
    }
    clock_.advance(3601s);  // the hourly refresh: the cycle runs a pass
    std::atomic<bool> cycled = false;
    shell_.pools.spawn([loop, &cycled] {
      loop->cycle();
      cycled = true;
    });
    std::this_thread::sleep_for(300ms);  // not an assertion: lets the pass reach its wait
    ASSERT_FALSE(cycled) << "the pass did not wait on the relay";
    json::Value args;
    args.set("room", kRoom);
    args.set("text", "third of three");
    args.set("mentions", json::Value(json::Array{}));
    auto third = std::make_shared<std::promise<app::CommandResult>>();
    app::dispatch(app(), "post", args,
                  [third](app::CommandResult result) { third->set_value(std::move(result)); });
    const bool ended = app::end_tasks(app(), app::kQuitWait);
    ASSERT_TRUE(ended) << "a task still waits on the relay";
    auto answer = third->get_future();
    ASSERT_EQ(answer.wait_for(0s), std::future_status::ready);
    const app::CommandResult taken = answer.get();
    ASSERT_TRUE(taken) << taken.error();
  }

  // The next start: the store opened again under a new state, with the relay back.
  std::unique_ptr<net::ClientStore> store;
  {
    app::CoreLock lock = app::lock_app_state(core());
    store = std::move(*lock->device).into_store();
    app::replace_device_client(*lock, std::nullopt);
  }
  auto client = net::RelayClient::create(std::move(store), server_, {.clock = &clock_});
  ASSERT_TRUE(client) << client.error().to_string();
  app::testing::ShellHarness again;
  app::replace_device_client(*app::lock_app_state(*again.state->core()), std::move(*client));
  app::BackgroundLoop next(*again.handle, options());
  const auto messages = [&] {
    app::CoreLock lock = app::lock_app_state(*again.state->core());
    auto rows = app::commands::room_message_rows(**net::store_of(*lock->device, "test"), kRoom);
    if (!rows) throw std::runtime_error(rows.error());
    std::map<std::string, std::string> out;
    for (const auto& row : *rows)
      if (row.kind == "message") out[row.text] += row.delivery + " ";
    return out;
  };
  const std::map<std::string, std::string> sent = {
      {"first of three", "sent "}, {"second of three", "sent "}, {"third of three", "sent "}};
  for (int round = 0; round < 100 && messages() != sent; ++round) {
    next.cycle();
    for (int look = 0; look < 100 && !app::lock_app_state(*again.state->core())->rooms_sending.empty();
         ++look)
      std::this_thread::sleep_for(10ms);
    clock_.advance(1s);
  }
  EXPECT_EQ(messages(), sent);
  app::CoreLock lock = app::lock_app_state(*again.state->core());
  json::Value body;
  body.set("room", kRoom);
  body.set("from", 0);
  const json::Value page = ok_of(*lock->device, "read", std::move(body));
  std::size_t entries = 0;
  for (const json::Value& entry : *page.find("entries")->if_array())
    entries += entry.find("bytes") != nullptr;
  EXPECT_EQ(entries, sent.size()) << "a post went twice, or not at all";
}

// An outage that ends with a command's connect (the person presses Sync
// before the loop's back-off is over) ends the "connection lost" banner as
// the loop's own connect does.
TEST_F(LoopLive, ACommandThatConnectsAfterAnOutageEndsTheBanner) {
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_EQ(connection_events(), std::vector<std::string>{std::string(kLost)});
  ASSERT_TRUE(relay_->restart());
  auto synced = shell_.call("sync", json::Object{});
  ASSERT_TRUE(synced && *synced) << (synced ? synced->error() : "no answer");
  ASSERT_TRUE(connection_up());
  loop.cycle();
  EXPECT_EQ(connection_events(), (std::vector<std::string>{std::string(kLost), std::string(kAgain)}));
  EXPECT_EQ(loop.connection().attempts, 0u);

  // The next loss is announced as after the loop's own connect.
  {
    app::CoreLock lock = app::lock_app_state(core());
    lock->device->mark_dead();
    ASSERT_TRUE(app::note_dead_connection(*lock));  // as a command that found it dead
  }
  loop.cycle();
  EXPECT_EQ(connection_events(), (std::vector<std::string>{std::string(kLost), std::string(kAgain),
                                                           std::string(kLost), std::string(kAgain)}));
}

// The device removed while the relay was down: the first connect after it
// is back, a command's, is told the refusal, and so is a post after it;
// neither waits for a connect that never comes.
TEST_F(LoopLive, ARefusalMetByACommandAfterAnOutageIsToldToItAndToTheNextPost) {
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(app::lock_app_state(core())->connection_lost);
  ASSERT_TRUE(relay_->restart());
  {
    Member b2 = second_device();
    json::Value remove;
    remove.set("identity", b1_identity_);
    ok_of(*b2.client, "removeDevice", std::move(remove));
  }
  json::Value rename;
  rename.set("room", kRoom);
  rename.set("name", "Renamed");
  auto renamed = shell_.call("rename_room", rename, std::chrono::minutes(6));
  ASSERT_TRUE(renamed);
  ASSERT_FALSE(*renamed);
  EXPECT_TRUE(renamed->error().starts_with("this device could not sign in: ")) << renamed->error();
  EXPECT_FALSE(app::lock_app_state(core())->connection_lost);
  auto posted = post("after");
  ASSERT_TRUE(posted);
  ASSERT_FALSE(*posted);
  EXPECT_TRUE(posted->error().starts_with("this device could not sign in: ")) << posted->error();
}

// The relay killed while a post's answer is on its way, and started again:
// the outage is told by its banner alone, not by the old connection's close
// as a problem once the new connection is in.
TEST_F(LoopLive, ARelayKilledRightAfterAPostIsToldByTheBannerAlone) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  ::kill(relay_->pid(), SIGSTOP);  // the post's answer never comes
  auto posted = post("hello");
  ASSERT_TRUE(posted && *posted) << (posted ? posted->error() : "no answer");
  relay_->kill_hard();
  // The post's sender meets the close while it looks for the answer.
  const auto sending = [&] { return !app::lock_app_state(core())->rooms_sending.empty(); };
  for (int look = 0; look < 500 && sending(); ++look) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(sending());
  ASSERT_TRUE(relay_->restart());
  for (int i = 0; i < 5; ++i) {
    loop.cycle();
    clock_.advance(1s);
  }
  EXPECT_TRUE(connection_up());
  EXPECT_EQ(connection_events(), (std::vector<std::string>{std::string(kLost), std::string(kAgain)}));
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
  EXPECT_EQ(count("error"), 0u);
}

// This device's client replaced (its store opened anew) while a room's
// sender looks for an answer: a post queued meanwhile finds that sender
// running and starts none; the old sender, ending on the replaced client,
// hands the room to the new client's sender, without waiting for the
// loop's outbox look.
TEST_F(LoopLive, APostQueuedWhileTheClientIsReplacedGoesOutWithTheNewClient) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  ::kill(relay_->pid(), SIGSTOP);
  auto posted = post("one");
  ASSERT_TRUE(posted && *posted) << (posted ? posted->error() : "no answer");
  std::this_thread::sleep_for(100ms);  // the sender looks for the answer
  {
    app::CoreLock lock = app::lock_app_state(core());
    ASSERT_TRUE(lock->rooms_sending.contains(std::string(kRoom)));
    ::kill(relay_->pid(), SIGCONT);
    auto old = std::move(*lock->device).into_store();
    auto* identity = dynamic_cast<net::IdentityStore*>(old.get());
    ASSERT_NE(identity, nullptr);
    auto client = net::RelayClient::create(net::client_store_of(std::move(identity->store())), server_,
                                           {.clock = &clock_});
    ASSERT_TRUE(client) << client.error().to_string();
    auto connected = client->connect();
    ASSERT_TRUE(connected) << connected.error().to_string();
    app::replace_device_client(*lock, std::move(*client));
    app::note_connected(*lock);
    // As the post command queues and finds the old sender running.
    auto queued = net::queue_post(*lock->device, kRoom, "two", {});
    ASSERT_TRUE(queued) << queued.error().to_string();
    app::start_post_sender(app(), *lock, kRoom);
  }
  const auto waiting = [&] {
    app::CoreLock lock = app::lock_app_state(core());
    // Lent to the sender's flush meanwhile.
    if (!lock->device) return std::size_t{1};
    auto rows = core::store::waiting_outbox_rows(**net::store_of(*lock->device, "test"), kRoom);
    if (!rows) throw std::runtime_error(rows.error().message());
    return rows->size();
  };
  for (int look = 0; look < 500 && waiting() > 0; ++look) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(waiting(), 0u);
}

// Posts queued in one millisecond while the relay is out of reach (two
// Enters close together) go out in the order they were queued, not in the
// order of their random ids.
TEST_F(LoopLive, PostsQueuedInOneMillisecondGoOutInTheOrderTheyWereQueued) {
  relay_->kill_hard();
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  const std::vector<std::string> texts = {"1", "2", "3", "4", "5", "6"};
  for (const std::string& text : texts) {
    auto posted = post(text.c_str());
    ASSERT_TRUE(posted && *posted) << (posted ? posted->error() : "no answer");
  }
  ASSERT_TRUE(relay_->restart());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  app::CoreLock lock = app::lock_app_state(core());
  auto stored = app::commands::room_message_rows(**net::store_of(*lock->device, "test"), kRoom);
  ASSERT_TRUE(stored) << stored.error();
  std::vector<std::string> sent;
  for (const auto& message : *stored)
    if (message.kind == "message" && message.delivery == "sent") sent.push_back(message.text);
  EXPECT_EQ(sent, texts);
}

// Nothing is sent into a room that is gone: marking it fails what waits
// there, and a row left waiting in it (as older versions left them) starts
// no pass, minute after minute.
TEST_F(LoopLive, AnOutboxInARoomThatIsGoneStartsNoPass) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  ASSERT_EQ(count("changed"), 1u);
  {
    app::CoreLock lock = app::lock_app_state(core());
    core::store::Store& store = **net::store_of(*lock->device, "test");
    ASSERT_TRUE(core::outbox::enqueue_post(store, kRoom, "post-1", "before", {}, *read_clock_ms(clock_)));
    ASSERT_TRUE(core::store::mark_room_left(store, kRoom, *read_clock_ms(clock_)));
    EXPECT_EQ(*core::store::message_delivery(store, "post-1"), std::optional(core::store::Delivery::Failed));
    ASSERT_TRUE(core::outbox::enqueue_post(store, kRoom, "post-2", "after", {}, *read_clock_ms(clock_)));
  }
  for (int seconds = 0; seconds < 125; ++seconds) {
    clock_.advance(1s);
    loop.cycle();
  }
  EXPECT_EQ(count("changed"), 1u) << "no pass for the room that is gone";
  EXPECT_EQ(count("error"), 0u);
}

// A1 is the app's device; B1 owns the rooms and posts. A1 speaks through a
// byte proxy (to fall silent) in front of a rewriting proxy (to refuse a
// room's read), both passing everything until told.
// A post with a file made while the relay is away, and a text post behind
// it: both taken at once and shown waiting, the file kept here; once the
// relay is back the room's sender uploads the file and sends both, each
// once and in order, also after a restart between.
class LoopLiveFiles : public LoopLiveQuietRelay {
 protected:
  // A file in the room's pending list, as a drop adds it; its id.
  std::string attach(const std::string& name, std::string_view text) {
    const fs::path path = dir_.path() / ("picked-" + name);
    write_file(path, to_bytes(text));
    std::lock_guard window(shell_.state->window_mutex);
    auto added = app::add_pending_attachments(shell_.state->window, kRoom, {path}, app::detect_picture_kind);
    if (!added.errors.empty()) throw std::runtime_error(added.errors.front());
    return shell_.state->window.pending[std::string(kRoom)].back().id;
  }
  std::optional<app::CommandResult> send_with(const char* text, const std::string& file,
                                              std::chrono::milliseconds limit = 2s) {
    json::Value args;
    args.set("room", kRoom);
    args.set("text", text);
    args.set("mentions", json::Value(json::Array{}));
    args.set("files", json::Value(json::Array{json::Value(file)}));
    return shell_.call("send_with_attachments", args, limit);
  }
  // The page's reads, each within 2 s.
  void page_answers() {
    json::Value room_args;
    room_args.set("room", kRoom);
    for (const char* name : {"messages", "rooms"}) {
      SCOPED_TRACE(name);
      auto answer =
          shell_.call(name, std::string_view(name) == "rooms" ? json::Value(json::Object{}) : room_args, 2s);
      ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer within 2 s");
    }
  }
  // The own post's text, delivery and files here.
  struct Own {
    std::string text, delivery;
    std::vector<core::store::MessageFile> files;
  };
  std::vector<Own> own_posts() {
    app::CoreLock lock = app::lock_app_state(core());
    auto& store = **net::store_of(*lock->device, "test");
    auto rows = app::commands::room_message_rows(store, kRoom);
    if (!rows) throw std::runtime_error(rows.error());
    std::vector<Own> out;
    for (const auto& row : *rows)
      if (row.kind == "message")
        out.push_back({row.text, row.delivery, core::store::message_files(store, row.id).value()});
    return out;
  }
  // The post with the file, then a text post behind it.
  void post_with_a_file_then_text() {
    auto sent = send_with("with a file", attach("notes.txt", "the notes"));
    ASSERT_TRUE(sent && *sent) << (sent ? sent->error() : "no answer within 2 s");
    auto after = post("after it", 2s);
    ASSERT_TRUE(after && *after) << (after ? after->error() : "no answer within 2 s");
    ASSERT_NO_FATAL_FAILURE(page_answers());
    auto posts = own_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].delivery, "waiting");
    EXPECT_EQ(posts[0].files.size(), 1u);
    EXPECT_EQ(posts[1].delivery, "waiting");
  }
  // Cycles until both posts are sent, then a sync; the relay has each once,
  // in order, and holds the file.
  void arrives_once_with_its_file(app::BackgroundLoop& loop, std::string_view body) {
    const auto both_sent = [&] {
      const auto posts = own_posts();
      return posts.size() == 2 && posts[0].delivery == "sent" && posts[1].delivery == "sent";
    };
    for (int round = 0; round < 100 && !both_sent(); ++round) {
      loop.cycle();
      for (int look = 0; look < 100 && !app::lock_app_state(core())->rooms_sending.empty(); ++look)
        std::this_thread::sleep_for(10ms);
      clock_.advance(1s);
    }
    auto synced = shell_.call("sync", json::Object{}, std::chrono::minutes(2));
    ASSERT_TRUE(synced && *synced) << (synced ? synced->error() : "no answer");
    const auto posts = own_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].text, "with a file");
    EXPECT_EQ(posts[0].delivery, "sent");
    EXPECT_EQ(posts[1].text, "after it");
    EXPECT_EQ(posts[1].delivery, "sent");
    ASSERT_EQ(posts[0].files.size(), 1u);
    EXPECT_EQ(placed_at_relay(), 2u);
    app::CoreLock lock = app::lock_app_state(core());
    const fs::path out = dir_.path() / "fetched";
    auto fetched = net::fetch_room_file(*lock->device, kRoom, out, posts[0].files[0]);
    ASSERT_TRUE(fetched) << fetched.error().to_string();
    std::ifstream in(out, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), body);
  }

  // The relay killed, a post with a file, the program restarted between
  // when `restart`, the relay back.
  void down_then_back(bool restart) {
    relay_->kill_hard();
    std::optional<app::BackgroundLoop> loop(std::in_place, app(), options());
    loop->cycle();
    ASSERT_FALSE(connection_up());
    ASSERT_NO_FATAL_FAILURE(post_with_a_file_then_text());
    if (restart) {
      // The program ends: the loop, then the client and its store.
      loop.reset();
      app::CoreLock lock = app::lock_app_state(core());
      app::replace_device_client(*lock, std::nullopt);
      auto store = core::store::Store::open(dir_.path() / "b1" / "store.db", Bytes(32, 0x42), true);
      ASSERT_TRUE(store) << store.error().message();
      auto client =
          net::RelayClient::create(net::client_store_of(std::move(*store)), server_, {.clock = &clock_});
      ASSERT_TRUE(client) << client.error().to_string();
      app::replace_device_client(*lock, std::move(*client));
      lock.unlock();
      loop.emplace(app(), options());
    }
    ASSERT_TRUE(relay_->restart());
    ASSERT_NO_FATAL_FAILURE(arrives_once_with_its_file(*loop, "the notes"));
  }

  // The kept copy of the waiting post's file removed from the folder
  // (`thin`: thinned with "0 days" instead) while the relay is down, then
  // the relay back: the connection stays up every cycle, the post shows
  // `first` and the text post behind it goes out.
  void kept_copy_gone(bool thin, std::string_view first) {
    relay_->kill_hard();
    app::BackgroundLoop loop(app(), options());
    loop.cycle();
    ASSERT_FALSE(connection_up());
    ASSERT_NO_FATAL_FAILURE(post_with_a_file_then_text());
    {
      app::CoreLock lock = app::lock_app_state(core());
      auto& store = **net::store_of(*lock->device, "test");
      if (thin) {
        for (const auto kind : {core::files::FileKind::Other, core::files::FileKind::Photo})
          ASSERT_TRUE(core::files::set_keep_time(store, kind, core::files::KeepTime::Days0));
      } else {
        const fs::path folder = core::files::kept_file_path(store, kRoom, "x").value().parent_path();
        for (const auto& entry : fs::directory_iterator(folder)) fs::remove(entry.path());
      }
    }
    if (thin) {
      auto thinned = app::commands::thin_kept_files(core());
      ASSERT_TRUE(thinned) << thinned.error();
      EXPECT_EQ(thinned->count, 0u);
    }
    ASSERT_TRUE(relay_->restart());
    for (int round = 0; round < 6; ++round) {
      loop.cycle();
      for (int look = 0; look < 100 && !app::lock_app_state(core())->rooms_sending.empty(); ++look)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(connection_up()) << "round " << round;
      clock_.advance(61s);
    }
    const auto posts = own_posts();
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].delivery, first);
    EXPECT_EQ(posts[1].delivery, "sent");
    if (first == "failed") {
      app::CoreLock lock = app::lock_app_state(core());
      auto& store = **net::store_of(*lock->device, "test");
      const auto failed = core::outbox::failed_outbox_messages(store, kRoom).value();
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_TRUE(failed[0].failed_reason.starts_with("picked-notes.txt could not be sent: "))
          << failed[0].failed_reason;
    }
  }
};

TEST_F(LoopLiveFiles, APostWithAFileWhileTheRelayIsDownGoesOutOnceWithItsFileWhenItIsBack) {
  down_then_back(false);
}

TEST_F(LoopLiveFiles, APostWithAFileWhileTheRelayIsDownGoesOutOnceWithItsFileAfterARestart) {
  down_then_back(true);
}

// The relay stopped after the client connected: the post with its file is
// taken at once and the page keeps reading while the file's start waits on
// the relay; once it goes on, the post arrives once with its file.
TEST_F(LoopLiveFiles, APostWithAFileWhileTheRelayIsStoppedIsTakenAtOnceAndArrivesOnceWithItsFile) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  {
    Stopped stopped(relay_->pid());
    ASSERT_NO_FATAL_FAILURE(post_with_a_file_then_text());
    for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(page_answers());
  }
  ASSERT_NO_FATAL_FAILURE(arrives_once_with_its_file(loop, "the notes"));
}

// A copy swept or lost in a crash fails its post, not the connection.
TEST_F(LoopLiveFiles, AKeptCopyGoneBeforeItsUploadFailsItsPostAndKeepsTheConnection) {
  kept_copy_gone(false, "failed");
}

// Thinning leaves the only copy of a file still to upload.
TEST_F(LoopLiveFiles, ThinningWithZeroDaysLeavesTheCopyOfAFileStillToUpload) { kept_copy_gone(true, "sent"); }

namespace {
// The bytes the process has written, from /proc: the relay writes an
// upload's bytes as they come.
long written_bytes(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return -1;
}
}  // namespace

// A quit while a file's bytes go to a relay that stopped answering ends
// within the quit's wait: the upload is stopped, not left to its stall limit.
TEST_F(LoopLiveFiles, AQuitDuringAnUploadToAStoppedRelayEndsWithinTheQuitWait) {
  app::BackgroundLoop loop(app(), options());
  loop.cycle();
  ASSERT_TRUE(connection_up());
  const std::string body(20u << 20, 'x');
  const long before = written_bytes(relay_->pid());
  auto sent = send_with("with a file", attach("big.txt", body), 60s);
  ASSERT_TRUE(sent && *sent) << (sent ? sent->error() : "no answer");
  bool under_way = false;
  for (int look = 0; look < 20000 && !under_way; ++look) {
    under_way = written_bytes(relay_->pid()) - before > (4l << 20);
    if (!under_way) std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(under_way);
  Stopped stopped(relay_->pid());
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(app().pools.stop_within(3s));
}

class LoopNotifyLive : public ::testing::Test {
 protected:
  // Rooms "r0".. named "Room 0".., each holding A1 and B1; A2 joins r0 too.
  void start(int rooms) {
    t_ = std::make_unique<ThreeDevices>();
    t_->passes({&t_->a1_, &t_->a2_, &t_->b1_});  // key packages
    for (int i = 0; i < rooms; ++i) {
      const std::string room = room_id(i);
      t_->open_room(t_->b1_, room, "Room " + std::to_string(i));
      if (i == 0) {
        t_->add(t_->b1_, room, {&t_->a1_, &t_->a2_});
      } else {
        t_->add(t_->b1_, room, {&t_->a1_});
      }
    }
    t_->pass_until(
        {&t_->a1_, &t_->a2_},
        [&] {
          for (int i = 0; i < rooms; ++i)
            if (!t_->joined(t_->a1_, room_id(i))) return false;
          return t_->joined(t_->a2_, room_id(0));
        },
        "the joins");
    clock_.set_ms(*read_clock_ms());
    rewrite_ = std::make_unique<RewriteProxy>(t_->relay().port());
    const std::string behind = rewrite_->address();
    silence_ = std::make_unique<net::live::TcpProxy>(
        static_cast<std::uint16_t>(std::stoi(behind.substr(behind.rfind(':') + 1))));
    silence_->match({"HTTP/1.1"});
    a1_options_ = net::ClientOptions{.clock = &clock_};
    a1_options_.limits.answer = std::chrono::seconds(3);  // a silent relay fails a request soon
    t_->speak_through(t_->a1_, silence_->address(), a1_options_);
  }
  void TearDown() override {
    if (silence_) silence_->hold_to_client(false);
  }
  static std::string room_id(int i) { return "r" + std::to_string(i); }
  static std::string title(int i) { return "bob.042 in Room " + std::to_string(i); }

  // A1 goes to the app, its connection dropped: the loop connects it.
  void hand_a1_to_the_app() {
    t_->a1_.client->drop_connection();
    app::replace_device_client(*app::lock_app_state(core()), std::move(*t_->a1_.client));
  }
  // `rooms` rooms, and a loop whose first cycle connected A1 in the app.
  std::unique_ptr<app::BackgroundLoop> connected_loop(int rooms) {
    start(rooms);
    hand_a1_to_the_app();
    auto loop = std::make_unique<app::BackgroundLoop>(*shell_.handle, options());
    loop->cycle();
    if (!app::lock_app_state(core())->connection_up) throw std::runtime_error("the loop did not connect");
    return loop;
  }
  std::size_t changed() const { return shell_.events.payloads("changed").size(); }
  // B1 posts the text in room i before the relay takes A1's next confirm of
  // r0, so that the notice reaches A1 ahead of the confirm's answer; once.
  // posted_ says whether it has.
  void post_at_r0s_confirm(int i, std::string text) {
    posted_ = false;
    rewrite_->set_request_rule([this, i, text = std::move(text)](
                                   const json::Value& request) -> std::optional<std::string> {
      const json::Value* room = request.find("room");
      if (posted_ || request_op(request) != "confirm" || room == nullptr || *room->if_string() != room_id(0))
        return std::nullopt;
      posted_ = true;
      t_->post(t_->b1_, room_id(i), text);
      return std::nullopt;
    });
  }
  // A command that lends the device and holds it until `back` is ready.
  void lend_until(app::CoreLock lock, std::future<void> back) {
    auto lent = app::LentDevice::lend(shell_.state->core(), std::move(lock), app::LongJob::Other);
    if (!lent) ADD_FAILURE() << lent.error();
    back.wait();
  }

  app::SharedCore& core() { return *shell_.state->core(); }

  app::LoopOptions options() {
    app::LoopOptions o = app::testing::stepped_loop_options(clock_);
    o.random = [](std::span<std::uint8_t>) { return false; };
    return o;
  }

  bool a1_holds(std::string_view room, std::string_view text) {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "test");
    auto rows = core::store::room_messages(**store, room);
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::ranges::any_of(*rows, [&](const auto& m) { return m.text == text; });
  }
  // Waits (in real time) until a notice is queued on A1's client, so that
  // the next cycle's pass is the one it starts.
  void await_a1_notice() {
    for (int round = 0; round < 100; ++round) {
      if (app::lock_app_state(core())->device->has_events()) return;
      std::this_thread::sleep_for(20ms);
    }
    FAIL() << "no notice reached A1";
  }
  // Cycles (the notices travel in real time) until A1 stored the text.
  void cycle_until_read(app::BackgroundLoop& loop, std::string_view room, std::string_view text) {
    for (int round = 0; round < 100; ++round) {
      loop.cycle();
      if (a1_holds(room, text)) return;
      std::this_thread::sleep_for(100ms);
      clock_.advance(1s);
    }
    FAIL() << "A1 never read \"" << text << "\" in " << room;
  }

  std::vector<platform::testing::ShownNotification> shown() const { return shell_.notifier.shown(); }

  // The reads and confirms A1 sends, kept as (op, room) until taken.
  using Seen = std::pair<std::string, std::string>;
  void watch_reads_and_confirms() {
    rewrite_->set_rule([this](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      const std::string op = request_op(request);
      if (op != "read" && op != "confirm") return std::nullopt;
      std::lock_guard lock(seen_mutex_);
      seen_.emplace_back(op, *request.find("room")->if_string());
      return std::nullopt;
    });
  }
  std::vector<Seen> take_seen() {
    std::lock_guard lock(seen_mutex_);
    return std::exchange(seen_, {});
  }
  // Of five rooms with a stream into r2: a pass its notices start, and a sweep of every room.
  static std::vector<Seen> stream_pass() { return {{"read", "r2"}, {"confirm", "r2"}}; }
  static std::vector<Seen> sweep_with_stream() {
    return {{"read", "r2"},    {"read", "r0"}, {"confirm", "r0"}, {"read", "r1"}, {"confirm", "r1"},
            {"confirm", "r2"}, {"read", "r3"}, {"confirm", "r3"}, {"read", "r4"}, {"confirm", "r4"}};
  }
  // B1 posts the text in the room, its notice to A1 dropped.
  void post_with_notice_lost(int i, const std::string& text) {
    rewrite_->set_notice_rule([i](const json::Value& notice) {
      const json::Value* room = notice.find("room");
      return request_op(notice) == "new" && room && room->if_string() && *room->if_string() == room_id(i);
    });
    t_->post(t_->b1_, room_id(i), text);
  }
  // B1 posts the text in the room, and once its notice reached A1 (behind
  // any a failed pass left queued), A1's loop cycles until it read it.
  void stream(app::BackgroundLoop& loop, int i, const std::string& text) {
    const auto queued = [&] {
      app::CoreLock lock = app::lock_app_state(core());
      lock->device->drain_incoming();
      return lock->device->events().size();
    };
    const std::size_t before = queued();
    t_->post(t_->b1_, room_id(i), text);
    for (int round = 0; round < 100 && queued() == before; ++round) std::this_thread::sleep_for(20ms);
    ASSERT_GT(queued(), before) << "no notice reached A1";
    cycle_until_read(loop, room_id(i), text);
  }

  // The syncError of the room in `rooms`, none when it has none.
  std::optional<std::string> sync_error(std::string_view room) {
    auto result = shell_.call("rooms", json::Object{});
    if (!result || !*result) throw std::runtime_error("rooms failed");
    for (const json::Value& row : *(*result)->if_array()) {
      const json::Value* id = row.find("id");
      if (id == nullptr || *id->if_string() != room) continue;
      const json::Value* error = row.find("syncError");
      if (error == nullptr) return std::nullopt;
      return *error->if_string();
    }
    throw std::runtime_error("rooms does not list " + std::string(room));
  }

  ManualClock clock_;  // outlives the clients that read it
  net::ClientOptions a1_options_;
  std::unique_ptr<ThreeDevices> t_;
  std::unique_ptr<RewriteProxy> rewrite_;
  std::unique_ptr<net::live::TcpProxy> silence_;
  app::testing::ReportedErrors reported_;
  app::testing::ShellHarness shell_;
  std::atomic<bool> posted_ = false;  // on the proxy's thread
  std::mutex seen_mutex_;
  std::vector<Seen> seen_;  // on the proxy's thread
};

TEST_F(LoopNotifyLive, PostsInSixRoomsThenFocusOwnMessagesAndTheLevelMentions) {
  ASSERT_NO_THROW(start(6));
  // Stored before start: never notified.
  t_->post(t_->b1_, room_id(0), "before");
  t_->pass_until({&t_->a1_}, [&] { return !t_->room_view(t_->a1_, room_id(0)).empty(); }, "the first post");
  hand_a1_to_the_app();
  for (int i = 0; i < 6; ++i) t_->post(t_->b1_, room_id(i), "in " + std::to_string(i));

  app::BackgroundLoop loop(*shell_.handle, options());
  loop.cycle();  // connects, sets the mark, passes
  ASSERT_TRUE(a1_holds(room_id(5), "in 5"));
  std::vector<platform::testing::ShownNotification> got = shown();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].title, "nolvane");
  EXPECT_EQ(got[4].body, "and 2 more chats");
  std::set<std::string> rooms_told;
  for (int n = 0; n < 4; ++n) {
    SCOPED_TRACE(got[n].title);
    // A1 joined after the rooms were named; the adder told it the names.
    constexpr std::string_view kNamed = "bob.042 in Room ";
    ASSERT_TRUE(got[n].title.starts_with(kNamed));
    const std::string number = got[n].title.substr(kNamed.size(), 1);
    EXPECT_EQ(got[n].title, title(std::stoi(number)));
    EXPECT_EQ(got[n].body, "in " + number);
    rooms_told.insert(number);
  }
  EXPECT_EQ(rooms_told.size(), 4u);

  // Each row: one post, then what A1's notifier shows for it.
  auto set_level = [&](std::string_view room, std::string_view level) {
    auto result =
        shell_.call("set_notify_level",
                    app::testing::object_of({{"room", json::Value(room)}, {"level", json::Value(level)}}));
    ASSERT_TRUE(result && *result) << (result ? result->error() : "no answer");
  };
  set_level(room_id(4), "mentions");
  struct Row {
    const char* name;
    bool by_a2 = false;
    int room = 1;
    std::string text;
    bool mention = false;
    std::optional<int> in_view;
    bool focused = false;
    std::optional<platform::testing::ShownNotification> want;
  };
  const Row rows[] = {
      {"the room in view with focus", false, 1, "seen", false, 1, true, std::nullopt},
      {"the room in view without focus", false, 1, "away", false, 1, false,
       platform::testing::ShownNotification{title(1), "away"}},
      {"another room while one has focus", false, 2, "there", false, 1, true,
       platform::testing::ShownNotification{title(2), "there"}},
      {"own message from the other device", true, 0, "mine", false, std::nullopt, false, std::nullopt},
      {"level mentions without a mention", false, 4, "plain", false, std::nullopt, false, std::nullopt},
      {"level mentions with a mention", false, 4, "hi [Ann](mention:0)", true, std::nullopt, false,
       platform::testing::ShownNotification{title(4), "hi @ann.042"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(shell_.state->window_mutex);
      shell_.state->window.room_in_view =
          row.in_view ? std::optional<std::string>(room_id(*row.in_view)) : std::nullopt;
      shell_.state->window.window_focused = row.focused;
    }
    const std::size_t before = shown().size();
    const std::string room = room_id(row.room);
    if (row.mention) {
      net::OutgoingPost post;
      post.id = core::records::new_message_id();
      post.text = row.text;
      post.mentions = {core::records::MentionIn{.person = t_->a1_.person_id()}};
      ASSERT_TRUE(net::deliver_post(*t_->b1_.client, room, post));
    } else {
      t_->post(row.by_a2 ? t_->a2_ : t_->b1_, room, row.text);
    }
    cycle_until_read(loop, room, row.text);
    got = shown();
    ASSERT_EQ(got.size(), before + (row.want ? 1 : 0));
    if (row.want) {
      EXPECT_EQ(got.back().title, row.want->title);
      EXPECT_EQ(got.back().body, row.want->body);
    }
  }
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A pass that a notice started reads the notice's room and sends `changed`
// before the other rooms are swept; the room's confirm waits for the sweep,
// and a command that waits for the state goes before the sweep's next
// request.
// Every room is still read and confirmed once.
TEST_F(LoopNotifyLive, ANoticedRoomIsShownBeforeTheSweepAndAWaitingCommandGoesBeforeItsNextRequest) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(3));
  // A minute after the connect's sweep: the pass the notice starts sweeps
  // every room.
  clock_.advance(app::kSweepEvery);
  const std::size_t before = changed();

  // Each read and confirm: its room, the `changed` events so far, and
  // whether the waiting command has had the state.
  using Seen = std::tuple<std::string, std::string, std::size_t, bool>;
  std::mutex mutex;
  std::vector<Seen> seen;
  std::atomic<bool> went = false;
  Waiter waiter;
  rewrite_->set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    const std::string op = request_op(request);
    if (op != "read" && op != "confirm") return std::nullopt;
    const std::string room = *request.find("room")->if_string();
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(op, room, changed(), went.load());
    }
    if (op == "read" && room == room_id(0) && !waiter.thread.joinable()) {
      waiter.thread = std::thread([&] {
        app::CoreLock lock = app::lock_app_state(core());
        went = true;
      });
      await_a_taker_waiting_for_the_client(core());
    }
    return std::nullopt;
  });
  t_->post(t_->b1_, room_id(2), "news");
  await_a1_notice();
  cycle_until_read(*loop, room_id(2), "news");
  rewrite_->set_rule(nullptr);
  const std::vector<Seen> want = {
      {"read", "r2", before, false},       {"read", "r0", before + 1, false},
      {"confirm", "r0", before + 1, true}, {"read", "r1", before + 1, true},
      {"confirm", "r1", before + 1, true}, {"confirm", "r2", before + 1, true},
  };
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(changed(), before + 2);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A notice that comes while the sweep runs: at the sweep's next hand-over
// its room is read and `changed` sent, before the other rooms' steps; its
// confirm keeps its place in the sweep.
TEST_F(LoopNotifyLive, ANoticeDuringTheSweepIsReadAndShownAtTheSweepsNextHandOver) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(4));
  // A minute after the connect's sweep: the pass the notice starts sweeps
  // every room.
  clock_.advance(app::kSweepEvery);
  const std::size_t before = changed();

  // Each read and confirm: its room and the `changed` events so far.
  using Seen = std::tuple<std::string, std::string, std::size_t>;
  std::mutex mutex;
  std::vector<Seen> seen;
  rewrite_->set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    const std::string op = request_op(request);
    if (op != "read" && op != "confirm") return std::nullopt;
    std::lock_guard lock(mutex);
    seen.emplace_back(op, *request.find("room")->if_string(), changed());
    return std::nullopt;
  });
  // B1 posts in r3 before the relay takes r0's confirm, so the notice
  // reaches A1 ahead of the confirm's answer, in the sweep.
  post_at_r0s_confirm(3, "meanwhile");
  t_->post(t_->b1_, room_id(1), "news");
  await_a1_notice();
  cycle_until_read(*loop, room_id(1), "news");
  rewrite_->set_rule(nullptr);
  rewrite_->set_request_rule(nullptr);
  EXPECT_TRUE(a1_holds(room_id(3), "meanwhile"));
  const std::vector<Seen> want = {
      {"read", "r1", before},        {"read", "r0", before + 1},    {"confirm", "r0", before + 1},
      {"read", "r3", before + 1},    {"confirm", "r1", before + 2}, {"read", "r2", before + 2},
      {"confirm", "r2", before + 2}, {"confirm", "r3", before + 2},
  };
  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, want);
  EXPECT_EQ(changed(), before + 3);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// The client lent, replaced or disconnected while the sweep let a command
// go first, or the link cut there: the pass stops and tells what it found
// (the hourly check's failure, a Welcome dropped for good, a room refused)
// with one `changed`, and the next cycle reads and confirms what the pass did
// not reach.
TEST_F(LoopNotifyLive, APassStoppedAtAHandOverTellsWhatItFoundAndTheNextCycleSweeps) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(2));
  const std::string server = app::lock_app_state(core())->device->server();

  enum class Stop { Lent, Replaced, Disconnected, Cut };
  struct Row {
    const char* name;
    Stop stop;
  };
  const Row rows[] = {{"lent", Stop::Lent},
                      {"replaced", Stop::Replaced},
                      {"disconnected", Stop::Disconnected},
                      {"the link cut", Stop::Cut}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool cut = row.stop == Stop::Cut;
    using Seen = std::pair<std::string, std::string>;
    std::mutex mutex;
    std::vector<Seen> seen;
    std::atomic<bool> refuse_check = true;
    bool commanded = false;  // on the proxy's thread
    std::promise<void> give_back;
    Waiter waiter;
    // The command that takes the state at the hand-over after r1's read.
    auto command = [&] {
      app::CoreLock lock = app::lock_app_state(core());
      switch (row.stop) {
        case Stop::Lent:
          lend_until(std::move(lock), give_back.get_future());
          return;
        case Stop::Replaced: {
          // A new client over the same store, as a server change makes it.
          auto fresh = net::RelayClient::create(std::move(*lock->device).into_store(), server, a1_options_);
          if (!fresh || !fresh->connect()) {
            ADD_FAILURE() << "no new client";
            app::replace_device_client(*lock, std::nullopt);
            return;
          }
          app::replace_device_client(*lock, std::move(*fresh));
          return;
        }
        case Stop::Disconnected:
          // A command that met the connection's end.
          lock->device->mark_dead();
          app::note_dead_connection(*lock);
          return;
        case Stop::Cut:
          return;
      }
    };
    rewrite_->set_rule(
        [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          const std::string op = request_op(request);
          if (op == "welcome") return refusal_of(answer, "no such device");
          if (op == "keyResets" && refuse_check) return refusal_of(answer, "the directory rests");
          if (op != "read" && op != "confirm") return std::nullopt;
          const std::string room = *request.find("room")->if_string();
          {
            std::lock_guard lock(mutex);
            seen.emplace_back(op, room);
          }
          // Before the cut, a room refused: the failed pass tells its sync error.
          if (op == "read" && room == room_id(0) && row.stop == Stop::Cut && !commanded)
            return refusal_of(answer, "this room is resting");
          if (op == "read" && room == room_id(1) && !commanded) {
            commanded = true;
            // The read fails on the cut: the pass ends in an error.
            if (row.stop == Stop::Cut) return std::string();
            waiter.thread = std::thread(command);
            await_a_taker_waiting_for_the_client(core());
          }
          return std::nullopt;
        });
    // A Welcome a command's step dropped, which the pass tells.
    app::lock_app_state(core())->device->welcomes_dropped.emplace_back(room_id(0), "dev.gone",
                                                                       "no such device");
    // A Welcome that r0's confirm sends mid-sweep, dropped before the
    // hand-over that stops the pass.
    {
      app::CoreLock lock = app::lock_app_state(core());
      auto store = net::store_of(*lock->device, "test");
      ASSERT_TRUE(store);
      ASSERT_TRUE(core::store::insert_welcomes(**store, room_id(0), 1, Bytes{1, 2}, R"(["dev.left"])"));
    }
    // The hourly check is due.
    clock_.advance(61min);
    clock_.set_ms(*read_clock_ms());

    const std::size_t changed_before = changed();
    const std::size_t told_before = reported_.texts().size();
    loop->cycle();
    give_back.set_value();
    if (waiter.thread.joinable()) waiter.thread.join();
    {
      std::lock_guard lock(mutex);
      // The refused room is not confirmed: its dropped Welcome waits.
      const std::vector<Seen> want =
          cut ? std::vector<Seen>{{"read", "r0"}, {"read", "r1"}}
              : std::vector<Seen>{{"read", "r0"}, {"confirm", "r0"}, {"read", "r1"}};
      EXPECT_EQ(seen, want);
      seen.clear();
    }
    EXPECT_EQ(changed(), changed_before + 1);
    EXPECT_EQ(sync_error(room_id(0)),
              cut ? std::optional<std::string>("this room is resting") : std::nullopt);
    const std::vector<std::string> texts = reported_.texts();
    ASSERT_EQ(texts.size(), told_before + (cut ? 2 : 3));
    EXPECT_TRUE(texts[told_before].starts_with("checking who started over failed: ")) << texts[told_before];
    EXPECT_NE(texts[told_before].find("the directory rests"), std::string::npos) << texts[told_before];
    EXPECT_TRUE(texts[told_before + 1].ends_with("the relay refused the Welcome for good: no such device"))
        << texts[told_before + 1];
    if (!cut) {
      EXPECT_EQ(texts[told_before + 2],
                "dev.left was not let into room r0: the relay refused the Welcome for good: no such device");
    }

    refuse_check = false;
    // The reconnect after the cut waits out its back-off.
    if (row.stop == Stop::Cut) clock_.advance(1min);
    loop->cycle();
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(seen,
                (std::vector<Seen>{{"read", "r0"}, {"confirm", "r0"}, {"read", "r1"}, {"confirm", "r1"}}));
    }
    EXPECT_EQ(reported_.texts().size(), told_before + 3);
    ASSERT_TRUE(app::lock_app_state(core())->connection_up);
    rewrite_->set_rule(nullptr);
  }
}

// The client lent while the loop shows what a hand-over read: the pass
// stops there with nothing read since that `changed`, so it says none of its
// own; the next cycle's sweep confirms the room read.
TEST_F(LoopNotifyLive, AClientLentWhileAHandOverShowsItsReadStopsThePassWithoutAnotherChanged) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(4));
  // A minute after the connect's sweep: the pass the notice starts sweeps
  // every room.
  clock_.advance(app::kSweepEvery);
  const std::size_t before = changed();
  using Seen = std::pair<std::string, std::string>;
  std::mutex mutex;
  std::vector<Seen> seen;
  bool commanded = false;  // on the proxy's thread
  std::promise<void> give_back;
  Waiter waiter;
  auto command = [&] { lend_until(app::lock_app_state(core()), give_back.get_future()); };
  rewrite_->set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    const std::string op = request_op(request);
    if (op != "read" && op != "confirm") return std::nullopt;
    const std::string room = *request.find("room")->if_string();
    {
      std::lock_guard lock(mutex);
      seen.emplace_back(op, room);
    }
    // r3's read at the hand-over: the command waits for the state, which the
    // loop lets go only to show what it read.
    if (op == "read" && room == room_id(3) && posted_ && !commanded) {
      commanded = true;
      waiter.thread = std::thread(command);
      await_a_taker_waiting_for_the_client(core());
    }
    return std::nullopt;
  });
  // The notice for r3 reaches A1 in the sweep.
  post_at_r0s_confirm(3, "meanwhile");
  t_->post(t_->b1_, room_id(1), "news");
  await_a1_notice();
  for (int round = 0; round < 50 && !commanded; ++round) {
    loop->cycle();
    if (!commanded) {
      std::this_thread::sleep_for(100ms);
      clock_.advance(1s);
    }
  }
  ASSERT_TRUE(commanded);
  rewrite_->set_request_rule(nullptr);
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Seen>{{"read", "r1"}, {"read", "r0"}, {"confirm", "r0"}, {"read", "r3"}}));
    seen.clear();
  }
  // The first part's and the hand-over's.
  EXPECT_EQ(changed(), before + 2);
  give_back.set_value();
  waiter.thread.join();
  EXPECT_TRUE(a1_holds(room_id(3), "meanwhile"));
  loop->cycle();
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<Seen>{{"read", "r0"},
                                       {"confirm", "r0"},
                                       {"read", "r1"},
                                       {"confirm", "r1"},
                                       {"read", "r2"},
                                       {"confirm", "r2"},
                                       {"read", "r3"},
                                       {"confirm", "r3"}}));
  }
  rewrite_->set_rule(nullptr);
  EXPECT_TRUE(app::lock_app_state(core())->connection_up);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A stream of messages into one of many rooms: each pass its notices start
// reads and confirms that room alone. A room whose notice was lost is read
// by the next sweep of every room: by the first pass a notice starts a
// minute after the last sweep, or after a command's connect. An idle client
// makes no pass however long it waits.
TEST_F(LoopNotifyLive, AStreamIntoOneRoomReadsThatRoomAloneAndTheMinutesSweepReadsTheRest) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(5));
  watch_reads_and_confirms();
  const std::vector<Seen> busy = stream_pass();
  const std::vector<Seen> every = sweep_with_stream();
  struct Row {
    const char* name;
    const char* lost;            // B1 posts this in r3 first, its notice dropped
    std::chrono::seconds later;  // idle cycles a second apart without the stream
    bool stream;                 // B1 posts in r2
    bool connect;                // a command connects A1 anew first
    std::vector<Seen> want;
    bool holds_lost;  // A1 holds the last post whose notice was lost
  };
  const Row rows[] = {
      {"the stream", nullptr, 0s, true, false, busy, false},
      {"the stream goes on", nullptr, 0s, true, false, busy, false},
      {"a notice for r3 lost", "lost", 0s, true, false, busy, false},
      {"the stream goes on", nullptr, 0s, true, false, busy, false},
      {"a minute after the last sweep", nullptr, app::kSweepEvery, true, false, every, true},
      {"the stream after the sweep", nullptr, 0s, true, false, busy, true},
      {"another notice for r3 lost", "lost again", 0s, true, false, busy, false},
      {"three idle minutes", nullptr, 3 * app::kSweepEvery, false, false, {}, false},
      {"the next notice after the idle minutes", nullptr, 0s, true, false, every, true},
      {"a third notice for r3 lost", "lost once more", 0s, true, false, busy, false},
      {"after a command's connect", nullptr, 0s, true, true, every, true},
  };
  int sent = 0;
  std::string unread = "lost";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lost) {
      post_with_notice_lost(3, row.lost);
      unread = row.lost;
    }
    const std::size_t changed_before = changed();
    if (row.stream) clock_.advance(row.later);
    if (row.connect) {
      app::CoreLock lock = app::lock_app_state(core());
      lock->device->drop_connection();
      ASSERT_TRUE(app::note_dead_connection(*lock));
      auto connected = app::commands::connect_this_device(lock);
      ASSERT_TRUE(connected) << connected.error();
    }
    if (row.stream) {
      stream(*loop, 2, "stream " + std::to_string(sent++));
    } else {
      for (auto idle = 0s; idle < row.later; idle += 1s) {
        clock_.advance(1s);
        loop->cycle();
      }
      EXPECT_EQ(changed(), changed_before) << "an idle client tells nothing";
    }
    rewrite_->set_notice_rule(nullptr);
    EXPECT_EQ(take_seen(), row.want);
    EXPECT_EQ(a1_holds(room_id(3), unread), row.holds_lost);
  }
  rewrite_->set_rule(nullptr);
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A sweep that fails midway (a store fault at r3, the connection live)
// does not count: the next pass a notice starts sweeps every room and reads
// r4, whose notice was lost. When that retry fails too, the sweep waits its
// minute again rather than run at every pass.
TEST_F(LoopNotifyLive, ASweepThatFailsMidwayIsSweptAgainByTheNextPassAndALastingFaultWaitsTheMinute) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(5));
  watch_reads_and_confirms();
  const std::vector<Seen> busy = stream_pass();
  const std::vector<Seen> failed = {{"read", "r2"}, {"read", "r0"},    {"confirm", "r0"},
                                    {"read", "r1"}, {"confirm", "r1"}, {"confirm", "r2"}};
  const std::vector<Seen> every = sweep_with_stream();
  struct Row {
    const char* name;
    const char* lost;  // B1 posts this in r4 first, its notice dropped
    std::chrono::seconds later;
    bool broken;  // r3's read position unreadable in this row's pass
    std::vector<Seen> want;
    bool holds_lost;
  };
  const Row rows[] = {
      {"a notice for r4 lost", "lost", 0s, false, busy, false},
      {"the minute's sweep fails at r3", nullptr, app::kSweepEvery, true, failed, false},
      {"mended, the next notice", nullptr, 0s, false, every, true},
      {"another notice for r4 lost", "lost again", 0s, false, busy, false},
      {"the next minute's sweep fails at r3", nullptr, app::kSweepEvery, true, failed, false},
      {"the next notice, still failing", nullptr, 0s, true, failed, false},
      {"the notice after, still failing", nullptr, 0s, true, busy, false},
      {"mended, a minute after the last try", nullptr, app::kSweepEvery, false, every, true},
  };
  int sent = 0;
  std::string unread;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lost) {
      post_with_notice_lost(4, row.lost);
      unread = row.lost;
    }
    {
      app::CoreLock lock = app::lock_app_state(core());
      auto store = net::store_of(*lock->device, "test");
      ASSERT_TRUE(store);
      auto set = (*store)->connection().execute(
          row.broken ? "UPDATE room_sync SET must_rejoin = 'x' WHERE room = 'r3'"
                     : "UPDATE room_sync SET must_rejoin = 0 WHERE room = 'r3'");
      ASSERT_TRUE(set) << set.error().message();
    }
    clock_.advance(row.later);
    stream(*loop, 2, "stream " + std::to_string(sent++));
    rewrite_->set_notice_rule(nullptr);
    EXPECT_EQ(take_seen(), row.want);
    EXPECT_EQ(a1_holds(room_id(4), unread), row.holds_lost);
  }
  rewrite_->set_rule(nullptr);
  EXPECT_FALSE(reported_.texts().empty()) << "the failures are told";
  for (const std::string& text : reported_.texts()) EXPECT_TRUE(text.starts_with("sync failed: ")) << text;
}

// A third person in r1 leaves while A1 only reads: the relay's removals
// notice starts a pass of that room alone, whose read carries out the
// removal and applies A1's own change, so A1's member list loses them
// without a sweep of every room.
TEST_F(LoopNotifyLive, AMemberWhoLeavesLeavesTheMemberListWithoutASweep) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(3));
  Member c1 = t_->third_person();
  t_->pass(c1);  // key packages
  t_->add(t_->b1_, room_id(1), {&c1});
  t_->pass_until({&c1}, [&] { return t_->joined(c1, room_id(1)); }, "C1's join");
  auto a1_lists_c1 = [&] {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "test");
    auto members = core::store::room_members(**store, room_id(1));
    if (!members) throw std::runtime_error(members.error().message());
    return std::ranges::find(*members, c1.identity) != members->end();
  };
  auto cycle_until = [&](bool lists) {
    for (int round = 0; round < 50 && a1_lists_c1() != lists; ++round) {
      loop->cycle();
      if (a1_lists_c1() != lists) std::this_thread::sleep_for(100ms);
    }
  };
  cycle_until(true);
  ASSERT_TRUE(a1_lists_c1());

  std::mutex mutex;
  std::set<std::string> read;
  rewrite_->set_rule([&](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) != "read") return std::nullopt;
    std::lock_guard lock(mutex);
    read.insert(*request.find("room")->if_string());
    return std::nullopt;
  });
  ASSERT_TRUE(net::leave_room_on_relay(*c1.client, room_id(1)));
  cycle_until(false);
  rewrite_->set_rule(nullptr);
  EXPECT_FALSE(a1_lists_c1());
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(read, std::set<std::string>{room_id(1)});
  }
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// The owner deletes a room while A1 only reads: the relay's notice starts a
// pass, and the room shows as deleted without A1 writing there.
TEST_F(LoopNotifyLive, ARoomItsOwnerDeletesShowsAsDeletedForAnIdleMember) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(2));
  json::Value body;
  body.set("room", room_id(1));
  auto answer = t_->b1_.client->request("deleteRoom", std::move(body));
  ASSERT_TRUE(answer) << answer.error().to_string();
  ASSERT_FALSE(net::refusal_text(*answer));
  auto deleted = [&](std::string_view room) {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "test");
    auto is = core::store::is_room_deleted(**store, room);
    if (!is) throw std::runtime_error(is.error().message());
    return *is;
  };
  for (int round = 0; round < 20 && !deleted(room_id(1)); ++round) {
    loop->cycle();
    if (!deleted(room_id(1))) {
      std::this_thread::sleep_for(100ms);
      clock_.advance(1s);
    }
  }
  EXPECT_TRUE(deleted(room_id(1)));
  EXPECT_FALSE(deleted(room_id(0)));
  EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
}

// A notice for a room whose turn in the sweep has passed: the room is read
// at the next hand-over and confirmed once more after the sweep; a refusal
// of that late confirm is that room's sync error and no other's.
TEST_F(LoopNotifyLive, ARoomNoticedAfterItsTurnIsConfirmedAfterTheSweep) {
  std::unique_ptr<app::BackgroundLoop> loop;
  ASSERT_NO_THROW(loop = connected_loop(3));
  struct Row {
    const char* name;
    bool refuse;
  };
  const Row rows[] = {{"taken", false}, {"refused", true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The pass the notice starts sweeps every room.
    clock_.advance(app::kSweepEvery);
    const std::string news = std::string("news ") + row.name;
    const std::string again = std::string("again ") + row.name;
    const std::size_t before = changed();
    using Seen = std::pair<std::string, std::string>;
    std::mutex mutex;
    std::vector<Seen> seen;
    int confirms_r0 = 0;
    rewrite_->set_rule(
        [&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
          const std::string op = request_op(request);
          if (op != "read" && op != "confirm") return std::nullopt;
          const std::string room = *request.find("room")->if_string();
          std::lock_guard lock(mutex);
          seen.emplace_back(op, room);
          if (op == "confirm" && room == room_id(0) && ++confirms_r0 == 2 && row.refuse)
            return refusal_of(answer, "this room is resting");
          return std::nullopt;
        });
    // B1 posts in r0 before the relay takes r0's confirm: the notice comes
    // after r0's turn.
    post_at_r0s_confirm(0, again);
    t_->post(t_->b1_, room_id(1), news);
    await_a1_notice();
    cycle_until_read(*loop, room_id(1), news);
    rewrite_->set_rule(nullptr);
    rewrite_->set_request_rule(nullptr);
    EXPECT_TRUE(a1_holds(room_id(0), again));
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(seen, (std::vector<Seen>{{"read", "r1"},
                                         {"read", "r0"},
                                         {"confirm", "r0"},
                                         {"read", "r0"},
                                         {"confirm", "r1"},
                                         {"read", "r2"},
                                         {"confirm", "r2"},
                                         {"confirm", "r0"}}));
    }
    EXPECT_EQ(changed(), before + 3);
    EXPECT_EQ(sync_error(room_id(0)),
              row.refuse ? std::optional<std::string>("this room is resting") : std::nullopt);
    EXPECT_EQ(sync_error(room_id(1)), std::nullopt);
    EXPECT_EQ(sync_error(room_id(2)), std::nullopt);
    EXPECT_TRUE(reported_.texts().empty()) << reported_.texts().front();
  }
}

TEST_F(LoopNotifyLive, ARefusedRoomIsItsSyncErrorUntilACleanPassAndASilentRelayFailsTheLevelCommand) {
  ASSERT_NO_THROW(start(2));
  hand_a1_to_the_app();
  app::BackgroundLoop loop(*shell_.handle, options());
  loop.cycle();
  ASSERT_TRUE(app::lock_app_state(core())->connection_up);
  EXPECT_EQ(sync_error(room_id(1)), std::nullopt);

  rewrite_->set_rule([](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    const json::Value* op = request.find("t");
    const json::Value* room = request.find("room");
    if (*op->if_string() != "read" || room == nullptr || *room->if_string() != "r1") return std::nullopt;
    return refusal_of(answer, "this room is resting");
  });
  t_->post(t_->b1_, room_id(1), "refused");
  t_->post(t_->b1_, room_id(0), "read");
  cycle_until_read(loop, room_id(0), "read");
  EXPECT_FALSE(a1_holds(room_id(1), "refused"));
  EXPECT_EQ(sync_error(room_id(1)), "this room is resting");
  EXPECT_EQ(sync_error(room_id(0)), std::nullopt);

  rewrite_->set_rule(nullptr);
  t_->post(t_->b1_, room_id(1), "again");
  cycle_until_read(loop, room_id(1), "again");
  EXPECT_TRUE(a1_holds(room_id(1), "refused"));
  EXPECT_EQ(sync_error(room_id(1)), std::nullopt);

  // The relay falls silent: the level counts here although the command fails.
  silence_->hold_to_client(true);
  auto set = shell_.call("set_notify_level", app::testing::object_of({{"room", json::Value(room_id(1))},
                                                                      {"level", json::Value("none")}}));
  ASSERT_TRUE(set);
  ASSERT_FALSE(*set);
  EXPECT_TRUE(set->error().starts_with("the notification level could not be saved: ")) << set->error();
  EXPECT_EQ(shell_.call("notify_level", app::testing::object_of({{"room", json::Value(room_id(1))}})),
            app::CommandResult(json::Value("none")));
  silence_->hold_to_client(false);
}

}  // namespace
}  // namespace nolvane::e2e
