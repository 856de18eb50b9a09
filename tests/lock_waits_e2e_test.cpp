// Commands that meet a relay which took the connection and then stopped
// answering (SIGSTOP) hold up nothing else: the page's reads go on. B's
// device B1 is the app's device, connected by the loop, with a room it owns
// and an agent record.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/loop/background_loop.h"
#include "app/support/lending.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "app/testing/stepped_loop.h"
#include "base/clock.h"
#include "core/agent/record.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/settings_ops.h"
#include "core/store/identity.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace net = core::net;
using app::testing::object_of;

// Past the bound below, so that a read held for one wait shows.
constexpr auto kAnswerLimit = 3s;
constexpr auto kReadBound = 2s;

class LockWaitsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each row connects again after the stop.
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_, {"--connects-per-window", "1000"}));
    clock_.set_ms(*read_clock_ms());
    b_ = net::live::sign_up(server_, "bob@example.org", "bob.042");
    fs::create_directories(dir_.path() / "b1");
    net::ClientOptions client_options{.clock = &clock_};
    client_options.limits.answer = kAnswerLimit;
    client_options.limits.open = kAnswerLimit;
    // Through a proxy that can stop the relay as a send's answer passes.
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    proxy_->set_rule([this](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      if (request_op(request) == "send" && stop_after_send_.exchange(false)) ::kill(relay_->pid(), SIGSTOP);
      return std::nullopt;
    });
    Member b1 =
        member_with_store(proxy_->address(), dir_.path() / "b1" / "store.db", b_, "b1", client_options);
    auto published = net::publish_device_http(*b1.client, b_.session);
    ASSERT_TRUE(published) << published.error().to_string();
    auto connected = b1.client->connect();
    ASSERT_TRUE(connected) << connected.error().to_string();
    core::store::RoomRoles roles;
    roles.owner = b_.person;
    open_room(b1, kRoom, roles);
    // B's own nickname, so that B is a member named in the room.
    ASSERT_TRUE(core::store::remember_own_person(b1.store(), std::string("bob.042")));
    core::agent::AgentRecord record;
    record.id = std::string(kAgent);
    record.name = "X";
    ASSERT_TRUE(net::put_setting(*b1.client, std::string(core::agent::kAgentRecordPrefix) + record.id,
                                 core::agent::agent_record_to_json(record)));
    // The agent's identity is in the directory: the loop's connect keeps it.
    agent_identity_ = b_.person + "/agent." + std::string(kAgent) + ".b1";
    const Bytes key = crypto::ed25519_from_seed(crypto::random_bytes_or_throw(32, "random")).public_key;
    auto vouch = core::store::vouch_for_agent(b1.store(), agent_identity_, key);
    ASSERT_TRUE(vouch);
    ASSERT_TRUE(net::publish_agent_device(*b1.client, agent_identity_, key, *vouch));
    b1.client->drop_connection();  // the loop connects it
    app::CoreLock lock = app::lock_app_state(core());
    lock->server = proxy_->address();
    app::replace_device_client(*lock, std::move(*b1.client));
  }
  void TearDown() override { ::kill(relay_->pid(), SIGCONT); }

  app::SharedCore& core() { return *shell_.state->core(); }
  app::AppHandle& app() { return *shell_.handle; }
  bool connection_up() { return app::lock_app_state(core())->connection_up; }

  core::store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;
  net::live::Person b_;
  std::string agent_identity_;
  std::unique_ptr<RewriteProxy> proxy_;
  std::atomic<bool> stop_after_send_ = false;
  app::testing::ReportedErrors reported_;
  app::testing::ShellHarness shell_;
};

struct Call {
  const char* name;
  json::Value args;
};

// Not a command: the loop's cycle, on the row's thread.
constexpr const char* kLoopPass = "the loop's pass";

// Each row's calls run one after the other on a thread of their own while
// the page reads what it reloads at a change (the room, the rooms, the
// room's agents, its pause count, the own names, the notify level, the
// status) every
// 50 ms: every read answers within the bound, and each call ends with its
// own answer or the outage's text, never refused as busy. "connected": the
// relay stops with the connection up; "to connect": the connection was
// dropped first, so the command connects to the stopped relay; "after a
// send": the relay stops as it answers the post's send.
TEST_F(LockWaitsLive, ReadsAnswerWhileACommandWaitsForAStoppedRelay) {
  app::LoopOptions options = app::testing::stepped_loop_options(clock_);
  options.random = [](std::span<std::uint8_t>) { return false; };
  app::BackgroundLoop loop(app(), std::move(options));
  const json::Value room(std::string{kRoom});
  const json::Value none(json::Object{});
  const auto post = [&](const char* text) {
    return Call{"post", object_of({{"room", room}, {"text", text}, {"mentions", json::Array{}}})};
  };
  enum class Start { kConnected, kToConnect, kAfterASend };
  // together: each call on a thread of its own, a moment after the one before.
  const struct Row {
    const char* what;
    Start start;
    std::vector<Call> calls;
    bool together = false;
  } rows[] = {
      {"sync with the connection up", Start::kConnected, {{"sync", none}}},
      {"the loop's pass, and a rename meanwhile",
       Start::kConnected,
       {{kLoopPass, none}, {"rename_room", object_of({{"room", room}, {"name", "Barn"}})}},
       true},
      {"a post while a rename waits",
       Start::kConnected,
       {{"rename_room", object_of({{"room", room}, {"name", "Pond"}})}, post("seven")},
       true},
      {"the agents of a room opened or reloaded",
       Start::kConnected,
       {{"room_agents", object_of({{"room", room}})}}},
      {"a post right after another", Start::kConnected, {post("one"), post("two")}},
      {"the room's read after a post the relay took", Start::kAfterASend, {post("three")}},
      {"sync while a post's send waits", Start::kConnected, {post("four"), {"sync", none}}},
      {"rename while a post's send waits",
       Start::kConnected,
       {post("five"), {"rename_room", object_of({{"room", room}, {"name", "Garden"}})}}},
      {"add a member while a post's send waits",
       Start::kConnected,
       {post("six"), {"add_person", object_of({{"room", room}, {"name", "ann@example.org"}})}}},
      {"set the display name", Start::kConnected, {{"set_display_name", object_of({{"name", "Bob"}})}}},
      {"set the name in a room",
       Start::kConnected,
       {{"set_room_display_name", object_of({{"room", room}, {"name", "Bobby"}})}}},
      {"change the roles",
       Start::kConnected,
       {{"unmake_admin", object_of({{"room", room}, {"member", "bob.042"}})}}},
      {"create an agent", Start::kConnected, {{"create_agent", object_of({{"name", "Y"}})}}},
      {"rename an agent",
       Start::kConnected,
       {{"rename_agent", object_of({{"id", std::string(kAgent)}, {"name", "Z"}})}}},
      {"set an agent's room settings",
       Start::kConnected,
       {{"set_agent_room", object_of({{"id", std::string(kAgent)},
                                      {"room", room},
                                      {"reacts", "mine"},
                                      {"answers", "review"},
                                      {"files", false}})}}},
      {"set an agent's posting limit",
       Start::kConnected,
       {{"set_agent_limit", object_of({{"id", std::string(kAgent)}, {"perMinute", 3}})}}},
      {"resume a room", Start::kConnected, {{"resume_room", object_of({{"room", room}})}}},
      {"set the notify level",
       Start::kConnected,
       {{"set_notify_level", object_of({{"room", room}, {"level", "mentions"}})}}},
      {"ask an agent",
       Start::kConnected,
       {{"request_answer", object_of({{"room", room},
                                      {"agent", std::string(kAgent)},
                                      {"messages", json::Array{json::Value("m1")}},
                                      {"mode", "own"}})}}},
      {"list the invitations", Start::kConnected, {{"invites", none}}},
      {"make an invitation", Start::kConnected, {{"make_invite", none}}},
      {"mail an invitation",
       Start::kConnected,
       {{"send_invite_mail", object_of({{"email", "cat@example.org"}})}}},
      {"take an invitation back", Start::kConnected, {{"take_back_invite", object_of({{"id", "i1"}})}}},
      {"send a fault report", Start::kConnected, {{"send_fault_report", object_of({{"note", "n"}})}}},
      {"create a room", Start::kConnected, {{"create_room", object_of({{"name", "Shed"}})}}},
      {"start a private chat",
       Start::kConnected,
       {{"start_private_chat", object_of({{"room", room}, {"member", "bob.042"}})}}},
      {"list the own devices", Start::kConnected, {{"devices", none}}},
      {"remove a device", Start::kConnected, {{"remove_device", object_of({{"id", "b2"}})}}},
      {"add an agent to a room",
       Start::kConnected,
       {{"add_agent_to_room", object_of({{"room", room}, {"id", std::string(kAgent)}})}}},
      {"delete an agent", Start::kToConnect, {{"delete_agent", object_of({{"id", std::string(kAgent)}})}}},
      {"show a link code", Start::kToConnect, {{"link_show_code", none}}},
      {"show a link QR code", Start::kToConnect, {{"link_show_qr", none}}},
      {"decline a link", Start::kToConnect, {{"link_decline", none}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    for (int cycle = 0; cycle < 20 && !connection_up(); ++cycle) {
      clock_.advance(61s);
      loop.cycle();
    }
    ASSERT_TRUE(connection_up());
    if (row.start == Start::kToConnect) {
      app::CoreLock lock = app::lock_app_state(core());
      lock->device->drop_connection();
      lock->connection_up = false;
    }
    if (row.start == Start::kAfterASend) {
      stop_after_send_ = true;
    } else {
      ::kill(relay_->pid(), SIGSTOP);
    }
    std::vector<std::optional<app::CommandResult>> answers(row.calls.size());
    std::atomic<bool> done = false;
    const auto run = [&](const Call& call) -> std::optional<app::CommandResult> {
      if (std::string_view(call.name) == kLoopPass) {
        // The hourly directory refresh is due: the cycle sweeps every room.
        clock_.advance(3601s);
        loop.cycle();
        return app::CommandResult(json::Value());
      }
      return shell_.call(call.name, call.args, 60s);
    };
    std::thread command([&] {
      if (!row.together) {
        for (std::size_t i = 0; i < row.calls.size(); ++i) answers[i] = run(row.calls[i]);
      } else {
        std::vector<std::thread> each;
        for (std::size_t i = 0; i < row.calls.size(); ++i) {
          if (i > 0) std::this_thread::sleep_for(300ms);
          each.emplace_back([&, i] { answers[i] = run(row.calls[i]); });
        }
        for (std::thread& thread : each) thread.join();
      }
      done = true;
    });
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    // A post answers once queued: the reads go on while its sender runs.
    auto slowest = std::chrono::steady_clock::duration::zero();
    const auto timed = [&](auto&& what) {
      const auto start = std::chrono::steady_clock::now();
      auto out = what();
      slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
      return out;
    };
    const auto busy = [&] {
      return !done || timed([&] { return !app::lock_for_reading(core())->rooms_sending.empty(); });
    };
    while (busy() && std::chrono::steady_clock::now() < give_up) {
      for (const Call& read : {Call{"messages", object_of({{"room", room}})}, Call{"rooms", none},
                               Call{"room_agents", object_of({{"room", room}})},
                               Call{"room_pause_count", object_of({{"room", room}})},
                               Call{"own_names", object_of({{"room", room}})},
                               Call{"notify_level", object_of({{"room", room}})}, Call{"status", none}}) {
        auto answer = timed([&] { return shell_.call(read.name, read.args, 60s); });
        EXPECT_TRUE(answer && *answer) << read.name << ": " << (answer ? answer->error() : "no answer");
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(relay_->pid(), SIGCONT);
    command.join();
    EXPECT_LT(slowest, kReadBound) << "a read waited "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                   << " ms for the command";
    for (std::size_t i = 0; i < row.calls.size(); ++i) {
      SCOPED_TRACE(row.calls[i].name);
      ASSERT_TRUE(answers[i].has_value()) << "no answer";
      if (!*answers[i]) {
        EXPECT_FALSE(answers[i]->error().empty());
        // Refused because another command had the client: not the outage's text.
        EXPECT_EQ(answers[i]->error().find("busy"), std::string::npos) << answers[i]->error();
      }
    }
  }
}

// A post made while a command has the client waiting for the relay is in
// the outbox and on the page at once, before the command gives the client
// back; its room's sender sends it once the client is back.
TEST_F(LockWaitsLive, APostWhileTheClientIsLentIsTakenAtOnceAndSentAfter) {
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  loop.cycle();
  ASSERT_TRUE(connection_up());
  const json::Value room(std::string{kRoom});
  std::promise<void> relay_answers;
  std::promise<void> lent;
  std::thread command([&] {
    app::CoreLock lock = app::lock_app_state(core());
    auto ran = app::over_lent_client(lock, [&](net::RelayClient&) {
      lent.set_value();
      relay_answers.get_future().wait();
      return true;
    });
    EXPECT_TRUE(ran);
  });
  struct Join {
    std::promise<void>& relay;
    std::thread& command;
    ~Join() {
      if (!command.joinable()) return;
      relay.set_value();
      command.join();
    }
  } join{relay_answers, command};
  lent.get_future().wait();
  // The state's clock stands still: a post that waited for the client would
  // never answer here.
  auto posted =
      shell_.call("post", object_of({{"room", room}, {"text", "taken"}, {"mentions", json::Array{}}}), 20s);
  ASSERT_TRUE(posted) << "the post waited for the client";
  ASSERT_TRUE(*posted) << posted->error();
  auto shown = shell_.call("messages", object_of({{"room", room}}), 20s);
  ASSERT_TRUE(shown && *shown);
  EXPECT_NE((*shown)->text().find("\"taken\""), std::string::npos) << (*shown)->text();
  relay_answers.set_value();
  command.join();
  for (int cycle = 0; cycle < 100; ++cycle) {
    loop.cycle();
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "a test");
    ASSERT_TRUE(store);
    auto waiting = core::store::waiting_outbox_rows(**store, kRoom);
    ASSERT_TRUE(waiting);
    if (waiting->empty() && lock->rooms_sending.empty()) break;
    lock.unlock();
    std::this_thread::sleep_for(50ms);
  }
  app::CoreLock lock = app::lock_app_state(core());
  auto store = net::store_of(*lock->device, "a test");
  ASSERT_TRUE(store);
  EXPECT_TRUE(core::store::waiting_outbox_rows(**store, kRoom).value().empty()) << "the post was never sent";
  lock.unlock();
  auto after = shell_.call("messages", object_of({{"room", room}}), 20s);
  ASSERT_TRUE(after && *after);
  EXPECT_NE((*after)->text().find(R"("text":"taken")"), std::string::npos) << (*after)->text();
  EXPECT_NE((*after)->text().find(R"("delivery":"sent")"), std::string::npos) << (*after)->text();
}

// The loop's connect keeps the own agents the directory lists; the rows of a
// room read them from there.
TEST_F(LockWaitsLive, TheLoopsConnectKeepsTheOwnAgentsTheDirectoryLists) {
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  {
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "a test");
    ASSERT_TRUE(store);
    EXPECT_EQ(core::store::own_published_agents(**store).value(), std::nullopt);
  }
  loop.cycle();
  ASSERT_TRUE(connection_up());
  app::CoreLock lock = app::lock_app_state(core());
  auto store = net::store_of(*lock->device, "a test");
  ASSERT_TRUE(store);
  EXPECT_EQ(core::store::own_published_agents(**store).value(), std::vector<std::string>{agent_identity_});
}

}  // namespace
}  // namespace nolvane::e2e
