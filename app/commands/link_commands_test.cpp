// The linking commands' guards, texts and wait turns that need no relay:
// a fresh profile whose store is open but was never set up.
#include "app/commands/link_commands.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/commands/account_commands.h"
#include "app/support/guards.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "core/link/code.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"

namespace nolvane::app::commands {
namespace {

using core::net::LinkError;
using core::net::NetError;
using testing::object_of;
using namespace std::chrono_literals;

class LinkCommands : public ::testing::Test {
 protected:
  LinkCommands() : shell_({}, AppStateOptions{.clock = &clock_}) {}

  std::string text_of(std::string_view name, const json::Value& args = json::Object{}) {
    auto result = shell_.call(name, args);
    if (!result) return "no answer";
    return *result ? (*result)->text() : "error: " + result->error();
  }
  CoreState& state() { return shell_.state->core()->state; }
  static core::net::OpenPairing shown_pairing() {
    return core::net::OpenPairing{"code", "attempt-1", core::link::LinkPassword::code("424242")};
  }

  ManualClock clock_{1'700'000'000'000};
  testing::ShellHarness shell_;
};

TEST(LinkTexts, AWrongCodeIsWordedForEachSideAndEverythingElseIsLinkingFailed) {
  const NetError wrong = NetError::link(LinkError::wrong_code_or_tampered());
  const NetError refused = NetError::refused("the device in use refused: the person declined");
  EXPECT_EQ(link_code_error_text(wrong), "the code was wrong or already used; show a new code and try again");
  EXPECT_EQ(link_code_wrong_text(wrong), "the code was wrong; get a new one on your other device");
  EXPECT_EQ(link_code_error_text(refused),
            "linking failed: the server refused: the device in use refused: the person declined");
  EXPECT_EQ(link_code_wrong_text(refused),
            "linking failed: the server refused: the device in use refused: the person declined");
  // Another link error is no wrong code.
  const NetError handshake = NetError::link(LinkError::handshake("the exchange failed"));
  EXPECT_EQ(link_code_wrong_text(handshake), "linking failed: " + handshake.to_string());
}

TEST_F(LinkCommands, TheGuardsOfTheComputerInUseComeInTheirOrder) {
  EXPECT_EQ(text_of("link_wait"), "error: " + std::string(kNoCodeOpen));
  {
    CoreLock lock = lock_app_state(*shell_.state->core());
    lock->open_pairing = shown_pairing();
    lock->backup_running = true;
  }
  EXPECT_EQ(text_of("link_wait"), "error: " + std::string(kBackupRunning));
  {
    CoreLock lock = lock_app_state(*shell_.state->core());
    lock->backup_running = false;
    lock->open_pairing = shown_pairing();  // the refusal above ended the last one
    lock->awaiting_new_device = true;
  }
  EXPECT_EQ(text_of("link_wait"), "error: " + std::string(kAlreadyWaiting));
  EXPECT_EQ(text_of("link_show_code"), "error: " + std::string(kAlreadyWaitingShow));
  EXPECT_EQ(text_of("link_show_qr"), "error: " + std::string(kAlreadyWaitingShow));

  // Cancel ends the pairing on the relay without connecting first; a failure
  // there still leaves the flag cleared and the pairing gone.
  EXPECT_EQ(text_of("link_cancel"),
            "error: the pairing could not be ended: not connected; call connect first");
  EXPECT_FALSE(state().awaiting_new_device);
  EXPECT_FALSE(state().open_pairing);
  EXPECT_EQ(text_of("link_cancel"), "null") << "nothing open is no failure";

  // Approve and decline with nothing open, past a connection believed up.
  for (const auto& [command, want] :
       {std::pair{"link_approve", kNothingToApprove}, std::pair{"link_decline", kNothingToDecline}}) {
    SCOPED_TRACE(command);
    {
      CoreLock lock = lock_app_state(*shell_.state->core());
      lock->connection_up = true;
      lock->awaiting_new_device = true;
    }
    EXPECT_EQ(text_of(command), "error: " + std::string(want));
    EXPECT_FALSE(state().awaiting_new_device) << "the flag is cleared all the same";
    EXPECT_FALSE(state().approving_new_device);
  }
}

// A refused wait whose panel goes back to idle ends the code shown (else each
// try leaves an open attempt on the relay); one that another task already
// holds the pairing for leaves it alone.
TEST_F(LinkCommands, ARefusedWaitEndsTheCodeOnlyWhenNothingElseHoldsIt) {
  struct Row {
    const char* name;
    bool CoreState::* flag;  // none: the store is not open
    std::string_view refusal;
    bool pairing_stays;
  };
  const Row rows[] = {
      {"an approval runs", &CoreState::approving_new_device, kApprovingRefusal, true},
      {"a wait runs", &CoreState::awaiting_new_device, kAlreadyWaiting, true},
      {"a backup runs", &CoreState::backup_running, kBackupRunning, false},
      {"the store is not open", nullptr, kStoreNotOpen, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      CoreLock lock = lock_app_state(*shell_.state->core());
      lock->open_pairing = shown_pairing();
      if (row.flag) {
        lock.operator->()->*row.flag = true;
      } else {
        lock->device.reset();
      }
    }
    EXPECT_EQ(text_of("link_wait"), "error: " + std::string(row.refusal));
    EXPECT_EQ(state().open_pairing.has_value(), row.pairing_stays);
    // Under the lock: the backup row's task looks at the flag meanwhile.
    if (row.flag) lock_app_state(*shell_.state->core()).operator->()->*row.flag = false;
  }
}

TEST_F(LinkCommands, WhileANewDeviceIsBeingAddedTheOtherLinkingCommandsRefuse) {
  {
    CoreLock lock = lock_app_state(*shell_.state->core());
    lock->approving_new_device = true;
    lock->open_pairing = shown_pairing();
  }
  for (const char* command :
       {"link_show_code", "link_show_qr", "link_wait", "link_approve", "link_decline", "link_cancel"}) {
    SCOPED_TRACE(command);
    EXPECT_EQ(text_of(command), "error: " + std::string(kApprovingRefusal));
  }
  EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})),
            "error: " + std::string(kLinkingRefusal));
  EXPECT_TRUE(state().open_pairing) << "a refusal takes nothing";
  EXPECT_FALSE(state().awaiting_new_device);
}

TEST_F(LinkCommands, SetServerDropsAPairingThatIsOnlyShown) {
  lock_app_state(*shell_.state->core())->open_pairing = shown_pairing();
  EXPECT_EQ(text_of("set_server", object_of({{"server", "http://127.0.0.1:7"}})), "null");
  EXPECT_FALSE(state().open_pairing);
}

TEST_F(LinkCommands, LinkDeviceTakesSixAsciiDigitsOnlyBeforeAnyGuard) {
  // A running job would refuse every code; these never get that far.
  lock_app_state(*shell_.state->core())->account_job_running = true;
  const char* bad[] = {
      "12345",                                             // five
      "1234567",                                           // seven
      "123 456",                                           // a blank inside
      "12a456",                                            // a letter
      "\xd9\xa1\xd9\xa2\xd9\xa3\xd9\xa4\xd9\xa5\xd9\xa6",  // Arabic-Indic digits
      "",
  };
  for (const char* code : bad) {
    SCOPED_TRACE(code);
    EXPECT_EQ(text_of("link_device", object_of({{"code", code}})), "error: the code is exactly six digits");
  }
  // Blanks around the digits are trimmed; then the guards speak.
  EXPECT_EQ(text_of("link_device", object_of({{"code", " \t123456\n"}})),
            "error: this computer is already linking; wait for it to finish");
  lock_app_state(*shell_.state->core())->account_job_running = false;
  EXPECT_EQ(text_of("link_device", object_of({{"code", "123456"}})),
            "error: no login is waiting to be linked; log in first");
  lock_app_state(*shell_.state->core())->waiting_login = WaitingLogin{"", core::login::SecretText("s")};
  EXPECT_EQ(text_of("link_device", object_of({{"code", "123456"}})),
            "error: the login did not name a person");
}

// Counts the pauses and moves the state's clock on by `step` at each.
class CountingPause final : public LinkPause {
 public:
  CountingPause(ManualClock& clock, std::chrono::seconds step) : clock_(clock), step_(step) {}
  bool pause(std::chrono::milliseconds duration) override {
    durations.push_back(duration);
    clock_.advance(step_);
    return true;
  }
  std::vector<std::chrono::milliseconds> durations;

 private:
  ManualClock& clock_;
  std::chrono::seconds step_;
};

TEST_F(LinkCommands, TurnsSkippedWhileTheStoreIsAwayPauseAndTheDeadlineStillEndsTheWait) {
  struct Row {
    const char* name;
    bool CoreState::* flag;
  };
  for (const Row& row : {Row{"backup", &CoreState::backup_running}, Row{"lent out", &CoreState::busy}}) {
    SCOPED_TRACE(row.name);
    shell_.events.clear();
    {
      CoreLock lock = lock_app_state(*shell_.state->core());
      lock->open_pairing = shown_pairing();
      lock->awaiting_new_device = true;
      lock.operator->()->*row.flag = true;
    }
    CountingPause pause(clock_, 100s);
    wait_for_new_device(*shell_.handle, pause);
    // 300 s in turns skipped at 100 s each: three pauses of 50 ms, then the
    // time-out, which leaves nothing open.
    EXPECT_EQ(pause.durations, std::vector<std::chrono::milliseconds>(3, kSkippedTurnPause));
    EXPECT_EQ(shell_.events.payloads("link"),
              std::vector<std::string>{
                  R"({"error":"no new device joined within five minutes","cancelled":false})"});
    EXPECT_FALSE(state().awaiting_new_device);
    EXPECT_FALSE(state().open_pairing);
    state().*row.flag = false;
  }
}

// Ending a pairing leaves the state free while the relay answers pairEnd: a
// relay slow to answer holds no other command up, none meets "busy" for it,
// and the answer, once here, is taken without an error event.
TEST_F(LinkCommands, EndingAPairingHoldsNoCommandWhileTheRelayAnswers) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  bool held = true;
  core::net::scripted::FakeRelay::Script script;
  script.on_request = [&](const json::Value& request) -> std::vector<core::net::scripted::Reply> {
    if (core::net::scripted::op_of(request) == "pairEnd") {
      std::unique_lock gate(gate_mutex);
      gate_changed.wait_for(gate, 20s, [&] { return !held; });
    }
    return {core::net::scripted::text(core::net::scripted::answer_of(request, R"("ok":{})"))};
  };
  core::net::scripted::FakeRelay relay(std::move(script));
  {
    CoreLock lock = lock_app_state(*shell_.state->core());
    auto store = core::net::store_of(*lock->device, "the test");
    ASSERT_TRUE(store);
    ASSERT_TRUE(core::store::set_identity(**store, std::string(32, 'a') + "/desk-a1b2c3"));
    auto moved = core::net::RelayClient::create(std::move(*lock->device).into_store(), relay.address());
    ASSERT_TRUE(moved);
    ASSERT_TRUE(moved->connect());
    lock->device.emplace(std::move(*moved));
    lock->connection_up = true;
  }
  auto pair_ends = [&] {
    int count = 0;
    for (const std::string& frame : relay.seen().requests)
      count += frame.find(R"("t":"pairEnd")") != std::string::npos ? 1 : 0;
    return count;
  };

  struct Row {
    const char* name;
    bool during_backup;  // else link_cancel
  };
  const Row rows[] = {{"link_cancel", false}, {"a wait refused during a backup", true}};
  int sent = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard gate(gate_mutex);
      held = true;
    }
    {
      CoreLock lock = lock_app_state(*shell_.state->core());
      lock->open_pairing = shown_pairing();
      lock->backup_running = row.during_backup;
    }
    std::future<std::string> ending;
    if (row.during_backup) {
      EXPECT_EQ(text_of("link_wait"), "error: " + std::string(kBackupRunning));
      lock_app_state(*shell_.state->core())->backup_running = false;
    } else {
      ending = std::async(std::launch::async, [&] { return text_of("link_cancel"); });
    }
    ++sent;
    ASSERT_TRUE(relay.wait_until([&](const auto&) { return pair_ends() == sent; }));
    auto rooms = shell_.call("rooms", json::Object{}, 3s);
    {
      std::lock_guard gate(gate_mutex);
      held = false;
    }
    gate_changed.notify_all();
    ASSERT_TRUE(rooms) << "rooms waited for the relay's answer";
    EXPECT_TRUE(*rooms) << rooms->error();
    if (ending.valid()) {
      EXPECT_EQ(ending.get(), "null");
    }
    EXPECT_FALSE(state().open_pairing);
  }
  // The answers were taken as answers, not kept as notices of an unknown kind.
  std::this_thread::sleep_for(200ms);
  CoreLock lock = lock_app_state(*shell_.state->core());
  lock->device->drain_incoming();
  EXPECT_EQ(lock->device->pending_events(), std::vector<std::string>{});
}

TEST_F(LinkCommands, AWaitWhosePairingIsGoneEndsCancelledAndACancelledFlagEndsSilently) {
  lock_app_state(*shell_.state->core())->awaiting_new_device = true;
  CountingPause pause(clock_, 1s);
  wait_for_new_device(*shell_.handle, pause);
  EXPECT_EQ(shell_.events.payloads("link"), std::vector<std::string>{R"({"cancelled":true})"});
  EXPECT_FALSE(state().awaiting_new_device);

  shell_.events.clear();
  lock_app_state(*shell_.state->core())->open_pairing = shown_pairing();
  wait_for_new_device(*shell_.handle, pause);
  EXPECT_TRUE(shell_.events.payloads("link").empty());
  EXPECT_TRUE(state().open_pairing) << "a wait that was never meant to run takes nothing";
}

}  // namespace
}  // namespace nolvane::app::commands
