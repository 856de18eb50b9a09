// Linking a new computer through the commands against a real nolvane-relay:
// A1 of ThreeDevices, in two rooms with B1, runs the linking commands of the
// computer in use from an application state holding its client; the new
// computer is a fresh profile whose login waits at the link stage with A's
// session, as a sign-in leaves it, and runs link_device.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/commands/link_commands.h"
#include "app/device.h"
#include "app/loop/exchange.h"
#include "app/settings_file.h"
#include "app/shell/startup.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "core/link/channel.h"
#include "core/link/code.h"
#include "core/link/conversation.h"
#include "core/net/fixtures/pair_client.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "tests/rewrite_proxy.h"
#include "tests/stopped_relay.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using app::testing::object_of;
using app::testing::ShellHarness;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kRoomOne = "link-one";
constexpr std::string_view kRoomTwo = "link-two";

std::string text_of(const app::CommandResult& result) {
  return result ? result->text() : "error: " + result.error();
}

// A command whose answer comes later.
struct Pending {
  std::future<app::CommandResult> answer;
  std::string get(std::chrono::seconds limit = 120s) {
    if (answer.wait_for(limit) != std::future_status::ready) return "no answer";
    return text_of(answer.get());
  }
};

class LinkCommandsLive : public ::testing::Test {
 protected:
  explicit LinkCommandsLive(std::vector<std::string> relay_flags = {}, bool with_rooms = true)
      : td_(std::move(relay_flags)), with_rooms_(with_rooms) {}

  void SetUp() override {
    // The histories are sealed and fetched in this test's temporary folder.
    fs::create_directories(dir_.path() / "tmp");
    tmp_env_.emplace("TMPDIR", dir_.path() / "tmp");
    Member& a1 = td_.a1_;
    Member& b1 = td_.b1_;
    if (with_rooms_) make_rooms(a1, b1);
    a1_ =
        std::make_unique<ShellHarness>(dir_.path() / "a1-profile", app::AppStateOptions{.clock = &a1_clock_});
    app::CoreLock lock = app::lock_app_state(*a1_->state->core());
    lock->device.emplace(std::move(*a1.client));
    lock->server = td_.server();
    lock->connection_up = true;
    lock->device_published = true;
  }
  void make_rooms(Member& a1, Member& b1) {
    publish_key_packages(b1, 2);
    for (const std::string_view room : {kRoomOne, kRoomTwo}) {
      td_.open_room(a1, room, room);
      td_.add(a1, room, {&b1});
    }
    td_.pass_until(
        {&b1}, [&] { return td_.joined(b1, kRoomOne) && td_.joined(b1, kRoomTwo); }, "B1 in both rooms");
    td_.post(a1, kRoomOne, "one from a");
    td_.post(b1, kRoomOne, "one from b");
    td_.post(a1, kRoomTwo, "two from a");
    td_.pass_until({&a1}, [&] { return td_.room_view(a1, kRoomOne).size() >= 2; }, "A1 reads B1");
  }
  void TearDown() override {
    // A1's client goes back to its member, whose store folder it uses.
    app::CoreLock lock = app::lock_app_state(*a1_->state->core());
    if (lock->device) *td_.a1_.client = std::move(*lock->device);
    lock->device.reset();
  }

  // A new computer of A at the login's link stage.
  std::unique_ptr<ShellHarness> new_computer(std::string_view name,
                                             std::optional<std::string> server = std::nullopt) {
    const fs::path profile = dir_.path() / std::string(name);
    if (!app::set_server_setting(profile, server.value_or(td_.server())))
      throw std::runtime_error("app.json");
    auto shell = std::make_unique<ShellHarness>(profile);
    auto lock = app::lock_app_state(*shell->state->core());
    lock->waiting_login =
        app::WaitingLogin{td_.a1_.person_id(), core::login::SecretText(td_.a1_.person.session)};
    return shell;
  }
  static std::string call(ShellHarness& shell, std::string_view name,
                          const json::Value& args = json::Object{}) {
    auto result = shell.call(name, args, 120s);
    return result ? text_of(*result) : "no answer";
  }
  static Pending start(ShellHarness& shell, std::string_view name, const json::Value& args) {
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    Pending pending{promise->get_future()};
    app::dispatch(*shell.handle, name, args,
                  [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
    return pending;
  }
  // The next "link" event of A1, waiting for it.
  std::string next_link_event(std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      auto events = a1_->events.payloads("link");
      if (events.size() > seen_link_events_) return events[seen_link_events_++];
      std::this_thread::sleep_for(20ms);
    }
    return "no event";
  }
  // A1 shows a code and waits.
  std::string show_and_wait() {
    const std::string shown = call(*a1_, "link_show_code");
    auto code = json::parse(shown);
    if (!code || !code->if_string()) throw std::runtime_error("link_show_code: " + shown);
    if (call(*a1_, "link_wait") != "null") throw std::runtime_error("link_wait failed");
    return *code->if_string();
  }
  // The link event of A1 that names `shell` as the candidate.
  static std::string candidate_event(ShellHarness& shell) {
    std::string device;
    {
      app::CoreLock lock = app::lock_app_state(*shell.state->core());
      device = app::this_device_identity(*lock).value();
    }
    return R"({"candidate":{"name":")" + app::device_label(device) + R"(","device":")" + device +
           R"("},"cancelled":false})";
  }
  static std::string device_part(Member& m) {
    const std::string own = core::store::own_identity_text(m.store()).value().value();
    return own.substr(own.find('/') + 1);
  }
  static core::store::Store& store_of(ShellHarness& shell) {
    return *core::net::store_of(*shell.state->core()->state.device, "the test").value();
  }
  // Under the state lock with the client back: a post's sender or an
  // approval's step may still be at the store.
  static std::int64_t messages(ShellHarness& shell, std::string_view text) {
    app::CoreLock lock = app::lock_when_idle(*shell.state->core());
    return core::store::testing::count(store_of(shell).connection(),
                                       "SELECT count(*) FROM messages WHERE text = ?1", {std::string(text)});
  }
  // The sealed and fetched histories in the temporary folder.
  int history_files() const {
    int found = 0;
    for (const auto& entry : fs::directory_iterator(dir_.path() / "tmp")) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("nolvane-blob-") || name.starts_with("nolvane-sealed-")) ++found;
    }
    return found;
  }
  static std::string wrong(std::string code) {
    code[0] = code[0] == '9' ? '0' : static_cast<char>(code[0] + 1);
    return code;
  }
  // A2 links with a new code that A1 approves.
  void link(ShellHarness& a2) {
    const std::string code = show_and_wait();
    Pending linking = start(a2, "link_device", object_of({{"code", code}}));
    ASSERT_EQ(next_link_event(), candidate_event(a2));
    ASSERT_EQ(call(*a1_, "link_approve"), "null");
    ASSERT_EQ(linking.get(), "null");
  }

  core::store::testing::TempDir dir_;
  std::optional<app::testing::ScopedEnv> tmp_env_;
  ThreeDevices td_;
  bool with_rooms_ = true;
  ManualClock a1_clock_{1'700'000'000'000};
  std::unique_ptr<ShellHarness> a1_;
  std::size_t seen_link_events_ = 0;
};

TEST_F(LinkCommandsLive, ANewComputerLinksWithTheCodeAndBringsOverTheHistory) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  ASSERT_EQ(code.size(), 6u);
  Pending linking = start(*a2, "link_device", object_of({{"code", " " + code + " "}}));
  ASSERT_EQ(next_link_event(), candidate_event(*a2));
  ASSERT_EQ(call(*a1_, "link_approve"), "null");
  ASSERT_EQ(linking.get(), "null");
  EXPECT_EQ(a2->events.payloads("changed").size(), 1u);
  EXPECT_EQ(json::write(*json::parse(call(*a2, "status"))->find("stage")), R"("ready")");
  {
    const app::CoreState& state = a2->state->core()->state;
    EXPECT_FALSE(state.waiting_login);
    EXPECT_TRUE(state.connection_up && state.device_published);
    EXPECT_FALSE(state.account_job_running);
  }
  EXPECT_FALSE(a1_->state->core()->state.approving_new_device);
  EXPECT_FALSE(a1_->state->core()->state.open_pairing);

  // The history came with the rooms.
  const std::vector<std::string> both{std::string(kRoomOne), std::string(kRoomTwo)};
  EXPECT_EQ(sorted(core::store::room_ids(store_of(*a2)).value()), both);
  EXPECT_EQ(sorted(core::store::linked_history_rooms(store_of(*a2)).value()), both);
  EXPECT_EQ(messages(*a2, "one from a"), 1);
  EXPECT_EQ(messages(*a2, "one from b"), 1);
  EXPECT_EQ(messages(*a2, "two from a"), 1);
  EXPECT_EQ(history_files(), 0) << "no sealed or fetched history is left";
  // The exchange then asks for the linked rooms' files; with none to ask
  // for, the list is done with.
  EXPECT_TRUE(app::ask_linked_files(*a2->state->core()).empty());
  EXPECT_TRUE(core::store::linked_history_rooms(store_of(*a2)).value().empty());

  // A2 posts in R1; B1 reads it and answers; A2 reads the answer.
  ASSERT_EQ(
      call(*a2, "post",
           object_of(
               {{"room", std::string(kRoomOne)}, {"text", "hello from a2"}, {"mentions", json::Array{}}})),
      "null");
  td_.pass_until(
      {&td_.b1_},
      [&] { return count(td_.b1_, "SELECT count(*) FROM messages WHERE text = 'hello from a2'") == 1; },
      "B1 reads A2");
  td_.post(td_.b1_, kRoomOne, "hello back");
  for (int i = 0; i < 10 && messages(*a2, "hello back") == 0; ++i) ASSERT_EQ(call(*a2, "sync"), "null");
  EXPECT_EQ(messages(*a2, "hello back"), 1);
}

// The quit ends a new computer's wait for the other device in the pairing.
TEST_F(LinkCommandsLive, TheQuitEndsANewComputersWaitInThePairing) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  Pending linking = start(*a2, "link_device", object_of({{"code", code}}));
  // A1 neither approves nor cancels: A2 waits for the pairing's next frame.
  ASSERT_EQ(next_link_event(), candidate_event(*a2));
  EXPECT_TRUE(app::end_tasks(*a2->handle, app::kQuitWait)) << "the link still waits in the pairing";
  EXPECT_NE(linking.get(5s), "no answer");
  EXPECT_EQ(call(*a1_, "link_cancel"), "null");
}

TEST_F(LinkCommandsLive, AWrongCodeFailsOnBothSidesAndANewCodeThenLinks) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  EXPECT_EQ(call(*a2, "link_device", object_of({{"code", wrong(code)}})),
            "error: the code was wrong; get a new one on your other device");
  EXPECT_EQ(
      next_link_event(),
      R"({"error":"the code was wrong or already used; show a new code and try again","cancelled":false})");
  EXPECT_TRUE(a2->events.payloads("changed").empty());
  EXPECT_TRUE(a2->state->core()->state.waiting_login) << "a new code needs no new login";
  EXPECT_TRUE(a2->state->core()->state.device) << "the store is open again";
  EXPECT_FALSE(a1_->state->core()->state.open_pairing);
  // A code allows one try: the right one typed next is spent too.
  EXPECT_EQ(call(*a2, "link_device", object_of({{"code", code}})),
            "error: the code was wrong; get a new one on your other device");
  ASSERT_NO_FATAL_FAILURE(link(*a2));
  EXPECT_EQ(messages(*a2, "two from a"), 1);
}

// The wrong code left this computer's identity in its store; a person with
// no other device to link from can still start the account over.
TEST_F(LinkCommandsLive, AComputerWhoseCodeWasWrongCanStillStartOver) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  ASSERT_EQ(call(*a2, "link_device", object_of({{"code", wrong(code)}})),
            "error: the code was wrong; get a new one on your other device");
  const auto identity = core::store::own_identity_text(store_of(*a2)).value();
  ASSERT_TRUE(identity) << "the failed link stored this computer's identity";
  ASSERT_EQ(call(*a2, "start_over"), "null");
  EXPECT_EQ(json::write(*json::parse(call(*a2, "status"))->find("stage")), R"("ready")");
  EXPECT_EQ(core::store::own_identity_text(store_of(*a2)).value(), identity);
  EXPECT_NE(core::store::account_public_key(store_of(*a2)).value(),
            core::store::account_public_key(store_of(*a1_)).value());
}

TEST_F(LinkCommandsLive, ALinkingCutAfterTheAccountKeyWasAdoptedIsFinishedWithANewCode) {
  RewriteProxy proxy(td_.relay().port());
  auto a2 = new_computer("a-new", proxy.address());
  // The new computer's connection drops at its first key package.
  proxy.set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (request_op(request) == "publishKeyPackage") return std::string();
    return std::nullopt;
  });
  const std::string code = show_and_wait();
  Pending linking = start(*a2, "link_device", object_of({{"code", code}}));
  ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
  EXPECT_NE(call(*a1_, "link_approve"), "null") << "the new computer went away before ready";
  const std::string failed = linking.get();
  EXPECT_TRUE(failed.starts_with("error: linking failed: ")) << failed;
  EXPECT_TRUE(a2->state->core()->state.waiting_login);
  EXPECT_TRUE(core::store::account_public_key(store_of(*a2)).value()) << "the key stays adopted";

  proxy.set_rule(nullptr);
  ASSERT_NO_FATAL_FAILURE(link(*a2));
  EXPECT_EQ(messages(*a2, "one from b"), 1);
  EXPECT_EQ(json::write(*json::parse(call(*a2, "status"))->find("stage")), R"("ready")");
}

TEST_F(LinkCommandsLive, ADeclinedComputerIsToldWhy) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  Pending linking = start(*a2, "link_device", object_of({{"code", code}}));
  ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
  EXPECT_EQ(call(*a1_, "link_decline"), "null");
  EXPECT_EQ(linking.get(),
            "error: linking failed: the server refused: the device in use refused: the person declined");
  EXPECT_TRUE(a2->state->core()->state.waiting_login);
}

TEST_F(LinkCommandsLive, TheFlagsOfTheComputerInUse) {
  // Two shows: the second code replaces the first.
  const std::string first = *json::parse(call(*a1_, "link_show_code"))->if_string();
  const std::string second = *json::parse(call(*a1_, "link_show_code"))->if_string();
  ASSERT_TRUE(a1_->state->core()->state.open_pairing);
  // Approve and decline before a candidate use the pairing up.
  EXPECT_EQ(call(*a1_, "link_decline"),
            "error: the link could not be declined: call link_wait before link_decline");
  EXPECT_FALSE(a1_->state->core()->state.open_pairing);
  (void)call(*a1_, "link_show_code");
  EXPECT_EQ(call(*a1_, "link_approve"),
            "error: the new device could not be linked: call link_wait before link_approve");
  EXPECT_FALSE(a1_->state->core()->state.open_pairing);
  EXPECT_FALSE(a1_->state->core()->state.approving_new_device);
  (void)first;
  (void)second;

  // A second wait, a show during a wait, and a cancel during one, which ends
  // the task within a turn without an event.
  (void)show_and_wait();
  EXPECT_EQ(call(*a1_, "link_wait"), "error: a new device is already being waited for");
  EXPECT_EQ(call(*a1_, "link_show_code"),
            "error: a new device is already being waited for; cancel that first");
  EXPECT_EQ(call(*a1_, "link_cancel"), "null");
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(a1_->events.payloads("link").empty());

  // The QR form.
  auto qr = json::parse(call(*a1_, "link_show_qr"));
  ASSERT_TRUE(qr && qr->find("svg") && qr->find("seconds"));
  EXPECT_EQ(json::write(*qr->find("seconds")), "300");
  EXPECT_TRUE(qr->find("svg")->if_string()->starts_with("<svg"));
  EXPECT_EQ(a1_->state->core()->state.open_pairing->pairing.size(), 32u);
}

TEST_F(LinkCommandsLive, AWaitWithoutAJoinerEndsAfter300SecondsAndEndsThePairingOnTheRelay) {
  // No joiner within 300 s of the state's clock: one event, nothing open.
  (void)show_and_wait();
  a1_clock_.advance(301s);
  EXPECT_EQ(next_link_event(), R"({"error":"no new device joined within five minutes","cancelled":false})");
  EXPECT_FALSE(a1_->state->core()->state.open_pairing);
  EXPECT_FALSE(a1_->state->core()->state.awaiting_new_device);
  // The pairing was ended on the relay: a joiner finds none.
  core::net::testing::PairSocket late;
  EXPECT_FALSE(late.open(td_.relay().port(), td_.a1_.person_id(), td_.a1_.person.session));
  EXPECT_EQ(late.refused_status(), 404);
}

// A wait refused during a backup ends its attempt on the relay once the
// backup is over: past the 16 open attempts the relay allows a person, a new
// code still opens instead of meeting "slow down".
TEST_F(LinkCommandsLive, AWaitRefusedDuringABackupEndsTheAttemptOnTheRelay) {
  constexpr int kRelayOpenAttemptsOfAPerson = 16;
  for (int i = 0; i <= kRelayOpenAttemptsOfAPerson; ++i) {
    SCOPED_TRACE(i);
    const std::string shown = call(*a1_, "link_show_code");
    auto code = json::parse(shown);
    ASSERT_TRUE(code && code->if_string()) << shown;
    app::lock_app_state(*a1_->state->core())->backup_running = true;
    EXPECT_EQ(call(*a1_, "link_wait"), "error: " + std::string(app::commands::kBackupRunning));
    EXPECT_FALSE(a1_->state->core()->state.open_pairing);
    app::lock_app_state(*a1_->state->core())->backup_running = false;
    // The end goes out once a look finds the backup over; the next backup
    // would otherwise start before any look does.
    std::this_thread::sleep_for(250ms);
  }
}

TEST_F(LinkCommandsLive, AnApprovalSlowerThanTheNewComputersFrameWaitEndsItsLinking) {
  auto a2 = new_computer("a-new");
  a2->state->link_frame_wait = 2s;
  const std::string code = show_and_wait();
  Pending linking = start(*a2, "link_device", object_of({{"code", code}}));
  ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
  EXPECT_EQ(
      linking.get(),
      "error: linking failed: the server refused: the linking ended: the other device did not answer the "
      "pairing within 5 minutes");
  EXPECT_TRUE(a2->state->core()->state.waiting_login);
  EXPECT_NE(call(*a1_, "link_approve"), "null") << "the new computer is gone";
  EXPECT_FALSE(a1_->state->core()->state.approving_new_device);
}

// A2 of ThreeDevices, already linked, played by the test as a computer
// joining again: it holds the account key and its identity, so only the
// pairing's messages are its own.
struct Joiner {
  core::net::testing::PairSocket socket;
  std::optional<core::link::LinkChannel> channel;

  void join(ThreeDevices& td, const std::string& pairing, const core::link::LinkPassword& password);
  std::optional<json::Value> receive(std::chrono::milliseconds wait = 10s) {
    auto sealed = socket.receive(wait);
    if (!sealed) return std::nullopt;
    auto opened = core::link::open_link_message(*channel, *sealed);
    if (!opened) throw std::runtime_error(opened.error().to_string());
    return std::move(*opened);
  }
  void send(const json::Value& message) { socket.send(core::link::seal_link_message(*channel, message)); }
};

void Joiner::join(ThreeDevices& td, const std::string& pairing, const core::link::LinkPassword& password) {
  if (!socket.open(td.relay().port(), td.a1_.person_id(), td.a1_.person.session, pairing)) {
    throw std::runtime_error("the pairing socket was refused: " + socket.refused_body());
  }
  auto started = core::link::start_link_handshake(core::link::LinkSide::N, password, pairing);
  if (!started) throw std::runtime_error(started.error().to_string());
  socket.send(started->first_message());
  auto theirs = socket.receive(10s);
  if (!theirs) throw std::runtime_error("no exchange message from A1");
  auto finished = core::link::finish_link_handshake(std::move(*started), *theirs);
  if (!finished) throw std::runtime_error(finished.error().to_string());
  channel = std::move(*finished);
  auto own = core::store::own_identity(td.a2_.store()).value();
  if (!own) throw std::runtime_error("A2 has no identity");
  send(core::link::hello_message(own->identity, own->signature_key, "Ann's other laptop"));
}

TEST_F(LinkCommandsLive, AQrCodeOpensAPairingThatAJoinerWithItsIdAndPasswordReaches) {
  auto qr = json::parse(call(*a1_, "link_show_qr"));
  ASSERT_TRUE(qr && qr->find("svg"));
  EXPECT_EQ(json::write(*qr->find("seconds")), "300");
  std::string pairing;
  std::optional<core::link::LinkPassword> password;
  {
    app::CoreLock lock = app::lock_app_state(*a1_->state->core());
    pairing = lock->open_pairing->pairing;
    password = lock->open_pairing->password.copy();
  }
  ASSERT_EQ(pairing.size(), 32u);
  ASSERT_EQ(call(*a1_, "link_wait"), "null");
  Joiner joiner;
  joiner.join(td_, pairing, *password);
  EXPECT_EQ(next_link_event(), R"({"candidate":{"name":"Ann's other laptop","device":")" +
                                   device_part(td_.a2_) + R"("},"cancelled":false})");
  EXPECT_EQ(call(*a1_, "link_cancel"), "null");
}

TEST_F(LinkCommandsLive, TheComputerInUseGoesOnWhileItsApprovalWaitsForReady) {
  const std::string code = show_and_wait();
  Joiner joiner;
  joiner.join(td_, "code", core::link::LinkPassword::code(code));
  ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
  Pending approving = start(*a1_, "link_approve", json::Object{});
  ASSERT_TRUE(joiner.receive()) << "approving";
  auto account = joiner.receive();
  ASSERT_TRUE(account && account->find("key")) << "the account";
  publish_key_packages(td_.a2_, 2);

  // Ready is held back: A1's commands and passes go on meanwhile.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_NE(call(*a1_, "rooms").find(std::string(kRoomOne)), std::string::npos);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s) << "rooms waited for the approval";
  td_.post(td_.b1_, kRoomTwo, "while A1 approves");
  for (int i = 0; i < 10 && messages(*a1_, "while A1 approves") == 0; ++i)
    ASSERT_EQ(call(*a1_, "sync"), "null");
  EXPECT_EQ(messages(*a1_, "while A1 approves"), 1);
  EXPECT_EQ(call(*a1_, "link_show_code"), "error: " + std::string(app::commands::kApprovingRefusal));
  EXPECT_TRUE(a1_->state->core()->state.approving_new_device);

  joiner.send(core::link::ready_message());
  EXPECT_EQ(approving.get(), "null");
  auto done = joiner.receive();
  ASSERT_TRUE(done && done->find("history")) << (done ? json::write(*done) : "no done");
  EXPECT_EQ(json::write(*done->find("rooms")), "2");
  EXPECT_FALSE(a1_->state->core()->state.approving_new_device);
  EXPECT_EQ(history_files(), 0);
}

// The relay stops (SIGSTOP) as the approval waits for one of its answers,
// and goes on 3 s later: the page's reads answer within 2 s meanwhile, and
// the approval ends with its own answer, never refused as busy.
TEST_F(LinkCommandsLive, ThePagesReadsGoOnWhileTheApprovalWaitsForAStoppedRelay) {
  RewriteProxy proxy(td_.relay().port());
  RelayStopper stopper(td_.relay().pid());
  proxy.set_rule(stopper.rule());
  {
    app::CoreLock lock = app::lock_app_state(*a1_->state->core());
    *td_.a1_.client = std::move(*lock->device);
    td_.speak_through(td_.a1_, proxy.address());
    lock->device.emplace(std::move(*td_.a1_.client));
  }
  publish_key_packages(td_.a2_, 6);
  const json::Value room(std::string{kRoomOne});
  const std::vector<PageRead> reads = {
      [&]() -> std::optional<std::string> {
        auto answer = a1_->call("messages", object_of({{"room", room}}), 60s);
        if (answer && *answer) return std::nullopt;
        return "messages: " + (answer ? answer->error() : std::string("no answer"));
      },
      [&]() -> std::optional<std::string> {
        auto answer = a1_->call("rooms", json::Object{}, 60s);
        if (answer && *answer) return std::nullopt;
        return "rooms: " + (answer ? answer->error() : std::string("no answer"));
      },
  };
  const struct Row {
    const char* what;
    const char* op;
    int nth;
  } rows[] = {
      // The room's commit waits; first, while the new device is in no room.
      {"at a room's key package", "takeKeyPackage", 1},
      // The account message waits.
      {"at the new device's publication", "publishDevice", 1},
      // After approving, the account and done: the pairing's end waits.
      {"at the done message", "pairSend", 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string code = show_and_wait();
    Joiner joiner;
    joiner.join(td_, "code", core::link::LinkPassword::code(code));
    ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
    stopper.at(row.op, row.nth);
    Pending approving = start(*a1_, "link_approve", json::Object{});
    // The new computer's side: approving, the account, ready, done.
    std::string joined;
    std::thread joining([&] {
      try {
        if (!joiner.receive(30s)) return void(joined = "no approving");
        auto account = joiner.receive(30s);
        if (!account || !account->find("key")) return void(joined = "no account");
        joiner.send(core::link::ready_message());
        auto done = joiner.receive(30s);
        joined = done ? json::write(*done) : "no done";
      } catch (const std::exception& error) {
        joined = error.what();
      }
    });
    const TimedReads timed = time_reads_until(reads, [&] {
      stopper.resume_once_stopped_for(3s);
      return !stopper.stopped() && approving.answer.wait_for(0s) == std::future_status::ready;
    });
    stopper.resume();
    joining.join();
    EXPECT_TRUE(stopper.stopped_and_resumed()) << "the relay was never stopped";
    EXPECT_LT(timed.slowest, 2s)
        << "a read waited " << std::chrono::duration_cast<std::chrono::milliseconds>(timed.slowest).count()
        << " ms for the approval";
    EXPECT_EQ(timed.failures, std::vector<std::string>{});
    const std::string approved = approving.get();
    EXPECT_EQ(approved, "null");
    EXPECT_NE(joined.find(R"("t":"done","rooms":2)"), std::string::npos) << joined;
    EXPECT_FALSE(a1_->state->core()->state.approving_new_device);
  }
}

// B owns a room that A1 is in, beside A1's own two rooms.
class OwnRoomsLive : public LinkCommandsLive {
 protected:
  static constexpr std::string_view kBRoom = "b-room";
  void SetUp() override {
    publish_key_packages(td_.a1_, 1);
    td_.open_room(td_.b1_, kBRoom, kBRoom);
    td_.add(td_.b1_, kBRoom, {&td_.a1_});
    td_.pass_until({&td_.a1_}, [&] { return td_.joined(td_.a1_, kBRoom); }, "A1 in B's room");
    LinkCommandsLive::SetUp();
  }
  static std::optional<bool> confirmed(ShellHarness& shell, std::string_view room) {
    return confirmed_in_rooms(call(shell, "rooms"), room);
  }
};

// The rooms A owns are A's on the linked computer at once; B's room waits
// until a person other than A speaks in it, as it does for A1.
TEST_F(OwnRoomsLive, ALinkedComputerHoldsItsOwnRoomsAsConfirmed) {
  auto a2 = new_computer("a-new");
  ASSERT_NO_FATAL_FAILURE(link(*a2));
  for (int i = 0; i < 5 && confirmed(*a2, kRoomOne) != true; ++i) ASSERT_EQ(call(*a2, "sync"), "null");
  EXPECT_EQ(confirmed(*a2, kRoomOne), true);
  EXPECT_EQ(confirmed(*a2, kRoomTwo), true);
  EXPECT_EQ(confirmed(*a2, kBRoom), false);

  td_.post(td_.b1_, kBRoom, "from b");
  for (int i = 0; i < 10 && messages(*a2, "from b") == 0; ++i) ASSERT_EQ(call(*a2, "sync"), "null");
  ASSERT_EQ(messages(*a2, "from b"), 1);
  EXPECT_EQ(confirmed(*a2, kBRoom), true);
}

// A1 in no room: done carries no history.
class NoRoomsLive : public LinkCommandsLive {
 protected:
  NoRoomsLive() : LinkCommandsLive({}, false) {}
};

TEST_F(NoRoomsLive, ADoneWithoutHistoryLinksWithoutTheLinkedRoomsSetting) {
  auto a2 = new_computer("a-new");
  ASSERT_NO_FATAL_FAILURE(link(*a2));
  EXPECT_EQ(json::write(*json::parse(call(*a2, "status"))->find("stage")), R"("ready")");
  EXPECT_TRUE(core::store::room_ids(store_of(*a2)).value().empty());
  EXPECT_TRUE(core::store::linked_history_rooms(store_of(*a2)).value().empty());
  // No room: the 5 key packages of the room count plus 5.
  app::CoreLock lock = app::lock_app_state(*a2->state->core());
  json::Value ask;
  ask.set("identity", *core::store::own_identity_text(store_of(*a2)).value());
  const json::Value stock = ok_of(*lock->device, "keyPackages", std::move(ask));
  ASSERT_TRUE(stock.find("singleUse")) << json::write(stock);
  EXPECT_EQ(json::write(*stock.find("singleUse")), "5");
}

// The relay keeps a blob for a millisecond: the history is gone before the
// new computer asks for it.
class ExpiredHistoryLive : public LinkCommandsLive {
 protected:
  ExpiredHistoryLive() : LinkCommandsLive({"--blob-keep-ms", "1"}) {}
};

TEST_F(ExpiredHistoryLive, AHistoryThatCannotBeBroughtOverLeavesTheComputerLinked) {
  auto a2 = new_computer("a-new");
  const std::string code = show_and_wait();
  Pending linking = start(*a2, "link_device", object_of({{"code", code}}));
  ASSERT_NE(next_link_event().find("candidate"), std::string::npos);
  ASSERT_EQ(call(*a1_, "link_approve"), "null");
  EXPECT_EQ(
      linking.get(),
      "error: linking failed: the server refused: the history could not be brought over (this device is "
      "linked): the server refused: the snapshot is no longer available");
  EXPECT_EQ(a2->events.payloads("changed").size(), 1u);
  EXPECT_EQ(json::write(*json::parse(call(*a2, "status"))->find("stage")), R"("ready")");
  {
    const app::CoreState& state = a2->state->core()->state;
    EXPECT_FALSE(state.waiting_login);
    EXPECT_TRUE(state.connection_up && state.device_published);
  }
  EXPECT_EQ(sorted(core::store::room_ids(store_of(*a2)).value()),
            (std::vector<std::string>{std::string(kRoomOne), std::string(kRoomTwo)}));
  EXPECT_TRUE(core::store::linked_history_rooms(store_of(*a2)).value().empty());
  EXPECT_EQ(history_files(), 0);
}

}  // namespace
}  // namespace nolvane::e2e
