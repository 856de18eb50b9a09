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
#include <fstream>
#include <future>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/backup/backup_jobs.h"
#include "app/commands/attachments.h"
#include "app/commands/room_messages.h"
#include "app/loop/background_loop.h"
#include "app/support/lending.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "app/testing/stepped_loop.h"
#include "base/clock.h"
#include "core/agent/record.h"
#include "core/files/keep_times.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/room_files.h"
#include "core/ops/settings_ops.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/settings.h"
#include "crypto/ed25519.h"
#include "crypto/random.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/stand_in_opener.h"
#include "tests/stopped_relay.h"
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
    // Through a proxy that can stop the relay as the answer to a request of
    // one op passes.
    stopper_.emplace(relay_->pid());
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    proxy_->set_rule(stopper_->rule());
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
  // The loop's cycles until it connected: the relay, just let go on, may
  // take a moment under load.
  void connect_by(app::BackgroundLoop& loop) {
    for (int cycle = 0; cycle < 200 && !connection_up(); ++cycle) {
      clock_.advance(61s);
      loop.cycle();
      if (!connection_up()) std::this_thread::sleep_for(100ms);
    }
  }

  // Cycles the loop until the room's outbox is empty and no sender runs;
  // false when something still waits after a few seconds.
  bool outbox_sent(app::BackgroundLoop& loop) {
    for (int cycle = 0; cycle < 100; ++cycle) {
      loop.cycle();
      app::CoreLock lock = app::lock_app_state(core());
      auto store = net::store_of(*lock->device, "a test");
      if (!store) return false;
      auto waiting = core::store::waiting_outbox_rows(**store, kRoom);
      if (!waiting) return false;
      if (waiting->empty() && lock->rooms_sending.empty()) return true;
      lock.unlock();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  core::store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  ManualClock clock_;
  net::live::Person b_;
  std::string agent_identity_;
  std::optional<RelayStopper> stopper_;  // outlives the proxy that asks it
  std::unique_ptr<RewriteProxy> proxy_;
  StandInOpener opener_;
  app::testing::ReportedErrors reported_;
  app::testing::ShellHarness shell_;
};

struct Call {
  const char* name;
  json::Value args;
};

// This device's client lent to background work, as the loop's pass lends it
// (every other taker of the lock waits for it), from construction to end().
class LentToBackground {
 public:
  explicit LentToBackground(app::SharedCore& core) {
    std::future<void> lent = lent_.get_future();
    thread_ = std::thread([this, &core] {
      app::CoreLock lock = app::lock_app_state(core);
      auto ran = app::over_background_lending(lock, [&](net::RelayClient&) {
        lent_.set_value();
        back_.get_future().wait();
        return true;
      });
      EXPECT_TRUE(ran.has_value());
      if (!ran) lent_.set_value();
    });
    lent.wait();
  }
  LentToBackground(const LentToBackground&) = delete;
  LentToBackground& operator=(const LentToBackground&) = delete;
  ~LentToBackground() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    back_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> lent_;
  std::promise<void> back_;
  std::thread thread_;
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
// send": the relay stops as it answers the post's send; "at the agent's
// sign-in", "at the agent's key packages": as it answers the agent's
// publishDevice, its first publishKeyPackage; "at a deleted mark": the agent
// record is put again, and the relay stops as it answers the next putSetting;
// "after a login": the
// relay stops as it answers the sign-in's last step; "with a file": a file is
// attached to the room as kFileId; "with a key change": Ann's account key
// changed to kNewKey and waits for its acceptance; "with a file message":
// Ann's message kFileMessage in the room names a text file and a picture the
// relay has no copy of, and the next save dialog answers with a place.
// The table in three parts, each with a fixture of its own, so that the test
// binary's shards share it.
class LockWaitsTable : public LockWaitsLive, public ::testing::WithParamInterface<std::size_t> {};
constexpr std::size_t kTableParts = 3;

TEST_P(LockWaitsTable, ReadsAnswerWhileACommandWaitsForAStoppedRelay) {
  shell_.use_opener(opener_);
  app::LoopOptions options = app::testing::stepped_loop_options(clock_);
  options.random = [](std::span<std::uint8_t>) { return false; };
  app::BackgroundLoop loop(app(), std::move(options));
  {
    // As start-up sets them, for the storage report.
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "a test");
    ASSERT_TRUE(store);
    for (const core::files::FileKind kind : {core::files::FileKind::Photo, core::files::FileKind::Other})
      ASSERT_TRUE(core::files::set_keep_time(**store, kind, core::files::KeepTime::Forever));
  }
  const json::Value room(std::string{kRoom});
  const json::Value none(json::Object{});
  const auto post = [&](const char* text) {
    return Call{"post", object_of({{"room", room}, {"text", text}, {"mentions", json::Array{}}})};
  };
  enum class Start {
    kConnected,
    kToConnect,
    kAfterASend,
    kAtTheAgentsSignIn,
    kAtTheAgentsKeyPackages,
    kAtADeletedMark,
    kAfterALogin,
    kWithAFile,
    kWithAKeyChange,
    kWithAFileMessage
  };
  const std::string kFileMessage(32, 'e');
  const std::string kFileId(32, 'f');
  const Bytes kNewKey(32, 0x11);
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
      {"a post that connects first", Start::kToConnect, {post("nine")}},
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
      // Before the row that leaves a publishDevice the relay answers late.
      {"set an agent's setup, stopped at the agent's sign-in",
       Start::kAtTheAgentsSignIn,
       {{"set_agent_setup",
         object_of({{"id", std::string(kAgent)}, {"setup", object_of({{"model", "opus"}})}})}}},
      {"set an agent's setup, stopped at the agent's key packages",
       Start::kAtTheAgentsKeyPackages,
       {{"set_agent_setup",
         object_of({{"id", std::string(kAgent)}, {"setup", object_of({{"model", "opus"}})}})}}},
      {"a post while the agent's sign-in waits",
       Start::kAtTheAgentsSignIn,
       {{"set_agent_setup",
         object_of({{"id", std::string(kAgent)}, {"setup", object_of({{"model", "opus"}})}})},
        post("eight")},
       true},
      {"set an agent's setup",
       Start::kConnected,
       {{"set_agent_setup",
         object_of({{"id", std::string(kAgent)}, {"setup", object_of({{"model", "opus"}})}})}}},
      {"read an answer request's state",
       Start::kConnected,
       {{"answer_request_status", object_of({{"agent", std::string(kAgent)}, {"request", "q1"}})}}},
      {"set the room's agent ceiling",
       Start::kConnected,
       {{"set_agent_ceiling", object_of({{"room", room}, {"perMinute", 4}})}}},
      {"set the room's rule for agents' files",
       Start::kConnected,
       {{"set_agent_files", object_of({{"room", room}, {"rule", "never"}})}}},
      {"set the room's suspicious-message setting",
       Start::kConnected,
       {{"set_suspicious", object_of({{"room", room}, {"off", true}})}}},
      {"switch a member to no agents",
       Start::kConnected,
       {{"set_agents_allowed", object_of({{"room", room}, {"member", "bob.042"}, {"allowed", false}})}}},
      {"discard a draft", Start::kConnected, {{"discard_draft", object_of({{"id", "d1"}})}}},
      {"show a link code with the connection up", Start::kConnected, {{"link_show_code", none}}},
      {"show a link QR code with the connection up", Start::kConnected, {{"link_show_qr", none}}},
      {"add an outside agent",
       Start::kConnected,
       {{"add_outside_agent", object_of({{"line", "nolvane-connector-request:1:" + std::string(64, 'a') +
                                                      ":Night Owl:anthropic:opus"}})}}},
      {"accept a key change",
       Start::kWithAKeyChange,
       {{"accept_key_change", object_of({{"newKeyHex", std::string(64, '1')}})}}},
      {"a post with a file",
       Start::kWithAFile,
       {{"send_with_attachments", object_of({{"room", room},
                                             {"text", "the list"},
                                             {"mentions", json::Array{}},
                                             {"files", json::Array{json::Value(kFileId)}}})}}},
      {"a post with a file while a rename waits",
       Start::kWithAFile,
       {{"rename_room", object_of({{"room", room}, {"name", "Yard"}})},
        {"send_with_attachments", object_of({{"room", room},
                                             {"text", "the list again"},
                                             {"mentions", json::Array{}},
                                             {"files", json::Array{json::Value(kFileId)}}})}},
       true},
      {"ask the other devices for a file",
       Start::kWithAFileMessage,
       {{"ask_other_devices", object_of({{"room", room}, {"message", kFileMessage}, {"index", 0}})}}},
      {"keep a file",
       Start::kWithAFileMessage,
       {{"fetch_file", object_of({{"room", room}, {"message", kFileMessage}, {"index", 0}})}}},
      {"save a file",
       Start::kWithAFileMessage,
       {{"save_file", object_of({{"room", room}, {"message", kFileMessage}, {"index", 0}})}}},
      {"show a picture",
       Start::kWithAFileMessage,
       {{"photo_data", object_of({{"room", room}, {"message", kFileMessage}, {"index", 1}})}}},
      // Late in the table: a relay that takes the mark after the stop deletes the agent.
      {"delete an agent with the connection up",
       Start::kConnected,
       {{"delete_agent", object_of({{"id", std::string(kAgent)}})}}},
      {"delete an agent after its deleted mark",
       Start::kAtADeletedMark,
       {{"delete_agent", object_of({{"id", std::string(kAgent)}})}}},
      {"log in again", Start::kAfterALogin, {{"login", object_of({{"provider", "google"}})}}},
      // After the agent's deletion: the relay leaves the room once it goes on.
      {"delete the account", Start::kAfterALogin, {{"delete_account", object_of({{"provider", "google"}})}}},
  };
  // Rows that end what later rows need (the agent's and the account's
  // deletions) stay last in the last part.
  const std::size_t count = std::size(rows);
  const std::size_t first = count * GetParam() / kTableParts;
  const std::size_t end = count * (GetParam() + 1) / kTableParts;
  for (const Row& row : std::span(rows).subspan(first, end - first)) {
    SCOPED_TRACE(row.what);
    connect_by(loop);
    ASSERT_TRUE(connection_up());
    // A sender an earlier row started may still have the client: the row's set-up waits for it.
    if (row.start == Start::kToConnect) {
      app::CoreLock lock = app::lock_when_idle(core());
      lock->device->drop_connection();
      lock->connection_up = false;
    }
    if (row.start == Start::kWithAFile) {
      const fs::path file = dir_.path() / "list.txt";
      std::ofstream(file) << "eggs";
      std::lock_guard window(app().state.window_mutex);
      (void)app::add_pending_attachments(app().state.window, kRoom, {file}, app().picture_kind);
      app().state.window.pending[std::string(kRoom)].back().id = kFileId;
    }
    if (row.start == Start::kWithAFileMessage) {
      shell_.dialogs.queue(platform::DialogChoice{false, {(dir_.path() / "saved.txt").string()}});
      app::CoreLock lock = app::lock_when_idle(core());
      auto store = net::store_of(*lock->device, "a test");
      ASSERT_TRUE(store);
      if (!core::store::visible_room_message(**store, kRoom, kFileMessage).value()) {
        core::store::StoredMessage message;
        message.id = kFileMessage;
        message.room = std::string(kRoom);
        message.author = std::string(32, 'a') + "/a1";
        message.sent_at = *read_clock_ms();
        ASSERT_TRUE(core::store::insert_message(**store, message));
        const std::string hex(64, '3');
        ASSERT_TRUE(core::store::add_message_file(**store, kFileMessage,
                                                  {{"list.txt", 4, "text/plain", "ref-list", hex, hex},
                                                   {"p.png", 4, "image/png", "ref-picture", hex, hex}}));
      }
    }
    if (row.start == Start::kWithAKeyChange) {
      app::CoreLock lock = app::lock_when_idle(core());
      auto store = net::store_of(*lock->device, "a test");
      ASSERT_TRUE(store);
      const std::string ann(32, 'a');
      ASSERT_TRUE(core::store::remember_person(**store, ann, Bytes(32, 0x22), std::string("ann.007")));
      ASSERT_TRUE(core::store::record_key_change(**store, ann, Bytes(32, 0x22), kNewKey, *read_clock_ms()));
    }
    if (row.start == Start::kAtADeletedMark) {
      core::agent::AgentRecord record;
      record.id = std::string(kAgent);
      record.name = "X";
      app::CoreLock lock = app::lock_when_idle(core());
      ASSERT_TRUE(net::put_setting(*lock->device, std::string(core::agent::kAgentRecordPrefix) + record.id,
                                   core::agent::agent_record_to_json(record)));
    }
    if (const char* op = row.start == Start::kAfterASend               ? "send"
                         : row.start == Start::kAtTheAgentsSignIn      ? "publishDevice"
                         : row.start == Start::kAtTheAgentsKeyPackages ? "publishKeyPackage"
                         : row.start == Start::kAtADeletedMark         ? "putSetting"
                                                                       : nullptr) {
      stopper_->at(op);
    } else if (row.start == Start::kAfterALogin) {
      // The sign-in's pages go through the proxy, whose address the app knows.
      opener_.set_email("bob@example.org");
      proxy_->set_http_rule([this, proxied = proxy_->address()](
                                const std::string& line, unsigned status,
                                const std::string& body) -> std::optional<RewriteProxy::HttpAnswer> {
        if (line.starts_with("POST /auth/result") && body.find("\"session\"") != std::string::npos)
          ::kill(relay_->pid(), SIGSTOP);
        if (!line.starts_with("POST /auth/start")) return std::nullopt;
        std::string changed = body;
        for (auto at = changed.find(server_); at != std::string::npos;
             at = changed.find(server_, at + proxied.size()))
          changed.replace(at, server_.size(), proxied);
        return RewriteProxy::HttpAnswer{status, changed};
      });
    } else {
      ::kill(relay_->pid(), SIGSTOP);
    }
    // The stored name, not one made up while the client is lent.
    const std::optional<app::CommandResult> name = shell_.call("device_name", none, 60s);
    ASSERT_TRUE(name && *name && (*name)->if_string());
    const std::string stored_name = *(*name)->if_string();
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
      for (const Call& read :
           {Call{"messages", object_of({{"room", room}})}, Call{"rooms", none},
            Call{"room_agents", object_of({{"room", room}})},
            Call{"room_pause_count", object_of({{"room", room}})},
            Call{"own_names", object_of({{"room", room}})}, Call{"notify_level", object_of({{"room", room}})},
            Call{"status", none}, Call{"agents", none},
            Call{"agent_setup", object_of({{"id", std::string(kAgent)}})}, Call{"providers", none},
            Call{"backup_status", none}, Call{"storage_report", none}, Call{"key_changes", none},
            Call{"drafts", none}, Call{"device_name", none}}) {
        auto answer = timed([&] { return shell_.call(read.name, read.args, 60s); });
        EXPECT_TRUE(answer && *answer) << read.name << ": " << (answer ? answer->error() : "no answer");
        if (std::string_view(read.name) == "device_name" && answer && *answer) {
          const std::string* shown = (*answer)->if_string();
          EXPECT_EQ(shown ? *shown : "", stored_name);
        }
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

INSTANTIATE_TEST_SUITE_P(Parts, LockWaitsTable, ::testing::Range<std::size_t>(0, kTableParts));

// A post made while a command has the client waiting for the relay is in
// the outbox and on the page at once, before the command gives the client
// back; its room's sender sends it once the client is back.
TEST_F(LockWaitsLive, APostWhileTheClientIsLentIsTakenAtOnceAndSentAfter) {
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  loop.cycle();
  ASSERT_TRUE(connection_up());
  // The loop's look at the outbox is spent: only the sender sends the posts.
  loop.cycle();
  const json::Value room(std::string{kRoom});
  LentToBackground lent(core());
  // The state's clock stands still: a post that waited for the client would
  // never answer here. Two in a row, and two refused by this device's own
  // rows (a handle nobody in the room has, a room it does not know).
  const struct {
    const char* what;
    json::Value room;
    const char* text;
    json::Array mentions;
    bool taken;
  } posts[] = {
      {"a post", room, "taken", {}, true},
      {"the next post", room, "taken too", {}, true},
      {"a mention of nobody", room, "hi", {json::Value("zed.999")}, false},
      {"a room not known", json::Value(std::string(32, 'a')), "hi", {}, false},
  };
  for (const auto& post : posts) {
    SCOPED_TRACE(post.what);
    auto posted = shell_.call(
        "post", object_of({{"room", post.room}, {"text", post.text}, {"mentions", post.mentions}}), 20s);
    ASSERT_TRUE(posted) << "the post waited for the client";
    EXPECT_EQ(bool(*posted), post.taken) << (*posted ? "" : posted->error());
  }
  auto shown = shell_.call("messages", object_of({{"room", room}}), 20s);
  ASSERT_TRUE(shown && *shown);
  EXPECT_NE((*shown)->text().find("\"taken too\""), std::string::npos) << (*shown)->text();
  lent.end();
  EXPECT_TRUE(outbox_sent(loop)) << "the post was never sent";
  auto after = shell_.call("messages", object_of({{"room", room}}), 20s);
  ASSERT_TRUE(after && *after);
  // Each sent once, in the order taken.
  const std::string text = (*after)->text();
  const auto first = text.find(R"("text":"taken")");
  const auto second = text.find(R"("text":"taken too")");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  EXPECT_LT(first, second) << text;
  EXPECT_EQ(text.find(R"("text":"taken")", first + 1), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("delivery":"waiting")"), std::string::npos) << text;
  EXPECT_EQ(text.find(R"("delivery":"failed")"), std::string::npos) << text;
}

// A post with a file made while background work has the client is taken at
// once too, its file sealed into a kept copy; once the client is back the
// file and the text reach the room's other member once.
TEST_F(LockWaitsLive, APostWithAFileWhileTheClientIsLentIsTakenAtOnceAndSentAfter) {
  // Ann is in the room, to read what arrives.
  fs::create_directories(dir_.path() / "ann");
  Member ann = new_person_device(server_, dir_.path() / "ann", "a1", "ann@example.org", "ann.007", "a1");
  {
    app::CoreLock lock = app::lock_app_state(core());
    Member b1{b_.person + "/b1", std::move(b_), std::make_unique<net::RelayClient>(std::move(*lock->device))};
    ASSERT_TRUE(b1.client->connect());
    core::store::RoomRoles roles;
    roles.owner = b1.person_id();
    add_to_room(b1, ann, kRoom, "add-ann", roles);
    b_ = std::move(b1.person);
    b1.client->drop_connection();
    app::replace_device_client(*lock, std::move(*b1.client));
  }
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  loop.cycle();
  ASSERT_TRUE(connection_up());
  loop.cycle();
  const fs::path file = dir_.path() / "list.txt";
  std::ofstream(file) << "eggs";
  const std::string unknown(32, 'a');
  LentToBackground lent(core());
  // The state's clock stands still: a post that waited for the client would
  // never answer here. One refused by this device's own rows (a room it does
  // not know), then one taken.
  const struct {
    const char* what;
    std::string room;
    bool taken;
  } posts[] = {{"a room not known", unknown, false}, {"the room", std::string(kRoom), true}};
  for (const auto& post : posts) {
    SCOPED_TRACE(post.what);
    std::string file_id;
    {
      std::lock_guard window(app().state.window_mutex);
      (void)app::add_pending_attachments(app().state.window, post.room, {file}, app().picture_kind);
      file_id = app().state.window.pending[post.room].back().id;
    }
    auto posted = shell_.call("send_with_attachments",
                              object_of({{"room", post.room},
                                         {"text", "the list"},
                                         {"mentions", json::Array{}},
                                         {"files", json::Array{json::Value(file_id)}}}),
                              20s);
    ASSERT_TRUE(posted) << "the post waited for the client";
    ASSERT_EQ(bool(*posted), post.taken) << (*posted ? "" : posted->error());
    std::lock_guard window(app().state.window_mutex);
    // A refused post leaves its file attached.
    EXPECT_EQ(app().state.window.pending[post.room].empty(), post.taken);
  }
  lent.end();
  {
    // The refused post's sealed copy is forgotten.
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "a test");
    ASSERT_TRUE(store);
    const fs::path folder = core::files::kept_file_path(**store, unknown, "x").value().parent_path();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) ADD_FAILURE() << entry.path();
  }
  EXPECT_TRUE(outbox_sent(loop)) << "the post was never sent";
  read_room(ann, kRoom);
  auto shown = app::commands::room_message_rows(ann.store(), kRoom);
  ASSERT_TRUE(shown) << shown.error();
  std::vector<std::string> ids;
  for (const auto& row : *shown)
    if (row.kind == "message" && row.text == "the list") ids.push_back(row.id);
  ASSERT_EQ(ids.size(), 1u) << "the post did not arrive once";
  auto files = core::store::message_files(ann.store(), ids.front());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  const fs::path fetched = dir_.path() / "fetched.txt";
  auto got = net::fetch_room_file(*ann.client, kRoom, fetched, files->front());
  ASSERT_TRUE(got) << got.error().to_string();
  std::ifstream in(fetched);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "eggs");
}

// A file of a post taken while the client is lent that cannot be recorded
// as kept is told to the person, as with the client here; the post goes.
TEST_F(LockWaitsLive, AFileNotRecordedKeptWhileTheClientIsLentIsTold) {
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  loop.cycle();
  ASSERT_TRUE(connection_up());
  loop.cycle();
  {
    // In the database, not on one connection: the store's writer meets it too.
    app::CoreLock lock = app::lock_app_state(core());
    auto store = net::store_of(*lock->device, "a test");
    ASSERT_TRUE(store);
    ASSERT_TRUE((*store)->connection().execute_batch(
        "CREATE TRIGGER refuse_keeping BEFORE UPDATE OF kept_at ON message_files "
        "BEGIN SELECT RAISE(ABORT, 'the disk is full'); END"));
  }
  const fs::path file = dir_.path() / "notes.txt";
  std::ofstream(file) << "notes";
  const std::string room(kRoom);
  std::string file_id;
  {
    std::lock_guard window(app().state.window_mutex);
    (void)app::add_pending_attachments(app().state.window, room, {file}, app().picture_kind);
    file_id = app().state.window.pending[room].back().id;
  }
  LentToBackground lent(core());
  auto posted = shell_.call("send_with_attachments",
                            object_of({{"room", room},
                                       {"text", "the notes"},
                                       {"mentions", json::Array{}},
                                       {"files", json::Array{json::Value(file_id)}}}),
                            20s);
  ASSERT_TRUE(posted) << "the post waited for the client";
  ASSERT_TRUE(*posted) << posted->error();
  lent.end();
  EXPECT_TRUE(outbox_sent(loop)) << "the post was never sent";
  const std::vector<std::string> told = reported_.texts();
  const auto kept = std::ranges::find_if(told, [](const std::string& text) {
    return text.find("its file notes.txt could not be recorded as kept: ") != std::string::npos;
  });
  ASSERT_NE(kept, told.end()) << "the failure was not told";
  EXPECT_NE(kept->find("the disk is full"), std::string::npos) << *kept;
}

// Sending a new recovery key to a stopped relay holds neither the page's
// reads nor a post; the time-out is an outage, not a failure of the share:
// nothing is reported, the connection is marked dead, and the key is sent
// after the reconnect.
TEST_F(LockWaitsLive, ReadsAnswerWhileTheRecoveryKeyIsSharedToAStoppedRelay) {
  app::BackgroundLoop loop(app(), app::testing::stepped_loop_options(clock_));
  const json::Value room(std::string{kRoom});
  const struct {
    const char* what;
    app::commands::ShareBy by;
  } rows[] = {{"from the loop", app::commands::ShareBy::Loop},
              {"from a command", app::commands::ShareBy::Command}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    connect_by(loop);
    ASSERT_TRUE(connection_up());
    const Bytes key(48, 0x42);
    app::lock_app_state(core())->recovery_key_to_share = key;
    ::kill(relay_->pid(), SIGSTOP);
    std::atomic<bool> done = false;
    app::commands::ShareOutcome outcome;
    std::thread share([&] {
      outcome = app::commands::share_recovery_key(app().state.core(), row.by);
      done = true;
    });
    auto slowest = std::chrono::steady_clock::duration::zero();
    bool posted = false;
    while (!done) {
      for (const Call& read :
           {Call{"messages", object_of({{"room", room}})}, Call{"rooms", json::Value(json::Object{})},
            Call{"status", json::Value(json::Object{})}, Call{"drafts", json::Value(json::Object{})}}) {
        const auto start = std::chrono::steady_clock::now();
        auto answer = shell_.call(read.name, read.args, 60s);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(answer && *answer) << read.name << ": " << (answer ? answer->error() : "no answer");
      }
      if (!posted && !done) {
        // The state's clock stands still: a post that waited would not answer.
        const auto start = std::chrono::steady_clock::now();
        auto answer = shell_.call(
            "post", object_of({{"room", room}, {"text", row.what}, {"mentions", json::Array{}}}), 60s);
        slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
        EXPECT_TRUE(answer && *answer) << "post: " << (answer ? answer->error() : "no answer");
        posted = true;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(relay_->pid(), SIGCONT);
    share.join();
    EXPECT_TRUE(posted);
    EXPECT_LT(slowest, kReadBound) << "a read waited "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()
                                   << " ms for the share";
    EXPECT_EQ(outcome.kind, app::commands::ShareOutcome::Kind::Nothing) << outcome.text;
    {
      app::CoreLock lock = app::lock_app_state(core());
      EXPECT_FALSE(lock->connection_up) << "the dead connection would be lent again";
      EXPECT_FALSE(lock->reported_share_error);
      EXPECT_FALSE(lock->backup_running);
      EXPECT_EQ(lock->recovery_key_to_share, key);
    }
    // Sent by the loop after its reconnect.
    for (int cycle = 0; cycle < 50 && app::lock_app_state(core())->recovery_key_to_share; ++cycle) {
      clock_.advance(61s);
      loop.cycle();
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(app::lock_app_state(core())->recovery_key_to_share);
    for (const std::string& text : reported_.texts())
      EXPECT_EQ(text.find("recovery key"), std::string::npos) << text;
  }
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
