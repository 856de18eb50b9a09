// The commands a person starts by hand wait out this device's client lent to
// a short job, and answer with the job's text only once the wait is over.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app::commands {
namespace {

using testing::object_of;

const std::string kLentRoom(32, 'c');
const std::string kLentMessage(32, 'd');

struct LentCall {
  const char* name;
  json::Value args;
};

std::vector<LentCall> hand_started_calls() {
  const json::Value room(kLentRoom);
  const json::Value file = object_of({{"room", room}, {"message", json::Value(kLentMessage)}, {"index", 0}});
  return {
      {"post", object_of({{"room", room}, {"text", "hello"}, {"mentions", json::Array{}}})},
      {"send_with_attachments",
       object_of({{"room", room}, {"text", "hello"}, {"mentions", json::Array{}}, {"files", json::Array{}}})},
      {"forget_failed_post", object_of({{"room", room}, {"id", json::Value(kLentMessage)}})},
      {"request_answer", object_of({{"room", room},
                                    {"agent", "0123456789ab"},
                                    {"messages", json::Array{json::Value(kLentMessage)}},
                                    {"mode", "own"}})},
      {"save_file", file},
      {"ask_other_devices", file},
      {"fetch_file", file},
      {"photo_data", file},
      {"md_file", file},
      {"find_md_file", object_of({{"room", room}, {"name", "plan.md"}})},
      {"invites", json::Value(json::Object{})},
      {"make_invite", json::Value(json::Object{})},
      {"send_invite_mail", object_of({{"email", "ada@example.org"}})},
      {"take_back_invite", object_of({{"id", "i1"}})},
      {"create_room", object_of({{"name", "Garden"}})},
      {"rename_room", object_of({{"room", room}, {"name", "Garden"}})},
      {"set_room_description", object_of({{"room", room}, {"description", "plants"}})},
      {"delete_room", object_of({{"room", room}})},
      {"leave_room", object_of({{"room", room}})},
      {"remove_member", object_of({{"room", room}, {"member", "bo"}})},
      {"make_admin", object_of({{"room", room}, {"member", "bo"}})},
      {"unmake_admin", object_of({{"room", room}, {"member", "bo"}})},
      {"pass_ownership", object_of({{"room", room}, {"member", "bo"}})},
      {"add_person", object_of({{"room", room}, {"name", "bo"}})},
      {"start_private_chat", object_of({{"room", room}, {"member", "bo"}})},
  };
}

enum class Lending { Background, Command };

// Relay work that has this device's client, lent as the loop's work or as a
// command's, on a thread of its own until answer(); whatever fails, the work
// ends and its thread is joined.
class HeldRelayWork {
 public:
  HeldRelayWork(SharedCore& shared, Lending lending)
      : thread_([this, &shared, lending] {
          CoreLock lock = lock_app_state(shared);
          const auto work = [this](core::net::RelayClient&) {
            lent_.set_value();
            answers_.get_future().wait();
            return true;
          };
          const bool ran = lending == Lending::Background ? over_background_lending(lock, work).has_value()
                                                          : over_lent_client(lock, work).has_value();
          EXPECT_TRUE(ran);
          if (!ran) lent_.set_value();
        }) {
    lent_.get_future().wait();
  }
  HeldRelayWork(const HeldRelayWork&) = delete;
  HeldRelayWork& operator=(const HeldRelayWork&) = delete;
  ~HeldRelayWork() { answer(); }

  void answer() {
    if (std::exchange(answered_, true)) return;
    answers_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> lent_;
  std::promise<void> answers_;
  bool answered_ = false;
  std::thread thread_;
};

class LentWait : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(lock_app_state(*shell_.state->core())->device.has_value()); }

  LentDevice lend(LongJob job) {
    auto lent = LentDevice::lend(shell_.state->core(), lock_app_state(*shell_.state->core()), job);
    if (!lent) throw std::runtime_error(lent.error());
    return std::move(*lent);
  }

  std::future<CommandResult> start(const LentCall& call) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    std::future<CommandResult> answer = promise->get_future();
    dispatch(*shell_.handle, call.name, call.args,
             [promise](CommandResult result) { promise->set_value(std::move(result)); });
    return answer;
  }

  // No answer yet: an answer now would be the refusal given at once.
  static void expect_waiting(const std::vector<LentCall>& calls,
                             std::vector<std::future<CommandResult>>& answers) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].name);
      EXPECT_EQ(answers[i].wait_for(std::chrono::milliseconds(i == 0 ? 200 : 0)),
                std::future_status::timeout);
    }
  }
  // Each answers, none refused as busy: the fresh profile is not set up, so
  // each ends on its own check instead.
  static void expect_answered(const std::vector<LentCall>& calls,
                              std::vector<std::future<CommandResult>>& answers) {
    for (std::size_t i = 0; i < calls.size(); ++i) {
      SCOPED_TRACE(calls[i].name);
      ASSERT_EQ(answers[i].wait_for(std::chrono::seconds(20)), std::future_status::ready);
      const CommandResult got = answers[i].get();
      if (!got) {
        EXPECT_NE(got.error(), kBusy);
      }
    }
  }

  ManualClock clock_{1'760'000'000'000};
  testing::ShellHarness shell_{{}, AppStateOptions{&clock_}};
};

TEST_F(LentWait, HandStartedCommandsGoOnOnceTheClientIsBack) {
  const std::vector<LentCall> calls = hand_started_calls();
  std::optional<LentDevice> lent = lend(LongJob::Other);
  std::vector<std::future<CommandResult>> answers;
  for (const LentCall& call : calls) answers.push_back(start(call));
  // The clock stands still, so no wait can run out.
  expect_waiting(calls, answers);
  lent.reset();
  expect_answered(calls, answers);
}

// The loop's relay work has the client with the lock let go: every command
// waits for the client, none is refused as busy, and the page's reads
// answer meanwhile.
TEST_F(LentWait, WhileTheLoopHasTheClientCommandsWaitAndReadsAnswer) {
  std::vector<LentCall> calls = hand_started_calls();
  calls.push_back({"set_display_name", object_of({{"name", "Bo"}})});
  calls.push_back({"set_notify_level", object_of({{"room", json::Value(kLentRoom)}, {"level", "all"}})});
  const json::Value room(kLentRoom);
  const std::vector<LentCall> reads = {
      {"messages", object_of({{"room", room}})},
      {"rooms", json::Value(json::Object{})},
      {"members", object_of({{"room", room}})},
      {"room_pause_count", object_of({{"room", room}})},
      {"own_names", object_of({{"room", room}})},
      {"notify_level", object_of({{"room", room}})},
      {"search", object_of({{"query", "hello"}})},
      {"agents", json::Value(json::Object{})},
      {"agent_setup", object_of({{"id", "0123456789ab"}})},
      {"providers", json::Value(json::Object{})},
      {"backup_status", json::Value(json::Object{})},
      {"storage_report", json::Value(json::Object{})},
      {"key_changes", json::Value(json::Object{})},
      {"drafts", json::Value(json::Object{})},
      {"device_name", json::Value(json::Object{})},
  };
  HeldRelayWork loop(*shell_.state->core(), Lending::Background);
  std::vector<std::future<CommandResult>> answers;
  for (const LentCall& call : calls) answers.push_back(start(call));
  for (const LentCall& read : reads) {
    SCOPED_TRACE(read.name);
    std::future<CommandResult> answer = start(read);
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const CommandResult got = answer.get();
    if (!got) {
      EXPECT_NE(got.error(), kBusy);
    }
  }
  expect_waiting(calls, answers);
  loop.answer();
  expect_answered(calls, answers);
}

// A command's relay work may wait the relay's whole answer limit: the
// commands that wait for the client wait that long, not only a short job's
// limit, and end with their own answer, not as busy.
TEST_F(LentWait, ACommandsRelayWorkIsWaitedForPastTheShortLimit) {
  std::vector<LentCall> calls = {{"discard_draft", object_of({{"id", "draft1"}})}};
  for (LentCall& call : hand_started_calls()) {
    const std::string_view name = call.name;
    if (name == "forget_failed_post" || name == "save_file" || name == "ask_other_devices" ||
        name == "fetch_file" || name == "photo_data" || name == "md_file")
      calls.push_back(std::move(call));
  }
  HeldRelayWork command(*shell_.state->core(), Lending::Command);
  std::vector<std::future<CommandResult>> answers;
  for (const LentCall& call : calls) answers.push_back(start(call));
  expect_waiting(calls, answers);
  // Past the short limit on the state's clock, within the answer limit; the
  // waits look at the clock every 50 ms.
  clock_.advance(2 * kLentWaitLimit);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  expect_waiting(calls, answers);
  command.answer();
  expect_answered(calls, answers);
}

// A read that waits out a backup does not then wait for a command that took
// the client as the backup ended: it reads through the reader.
TEST_F(LentWait, AReadPastABackupReadsThroughTheNextLending) {
  SharedCore& shared = *shell_.state->core();
  (void)device_reader(*lock_app_state(shared));  // as a backup's lending opens it
  const std::vector<LentCall> reads = {
      {"rooms", json::Value(json::Object{})},
      {"status", json::Value(json::Object{})},
      {"drafts", json::Value(json::Object{})},
      {"device_name", json::Value(json::Object{})},
  };
  lock_app_state(shared)->backup_running = true;
  std::vector<std::future<CommandResult>> answers;
  for (const LentCall& read : reads) answers.push_back(start(read));
  expect_waiting(reads, answers);
  std::promise<void> relay_answers;
  std::thread command([&] {
    // The backup ends and a command takes the client under the same hold.
    CoreLock lock = lock_app_state(shared);
    lock->backup_running = false;
    auto ran = over_lent_client(lock, [&](core::net::RelayClient&) {
      relay_answers.get_future().wait();
      return true;
    });
    EXPECT_TRUE(ran.has_value());
  });
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].name);
    EXPECT_EQ(answers[i].wait_for(std::chrono::seconds(5)), std::future_status::ready);
  }
  relay_answers.set_value();
  command.join();
  for (std::size_t i = 0; i < reads.size(); ++i) {
    SCOPED_TRACE(reads[i].name);
    const CommandResult got = answers[i].get();
    EXPECT_TRUE(got) << (got ? "" : got.error());
  }
}

// Background work that lends the client twice under one hold lets a taker
// that waited for the client in between.
TEST_F(LentWait, ACommandWaitingForTheClientGoesBetweenTwoLendings) {
  SharedCore& shared = *shell_.state->core();
  std::promise<void> first_in;
  std::promise<void> release_first;
  std::atomic<bool> command_ran = false;
  bool ran_before_second = false;
  std::thread lender([&] {
    CoreLock lock = lock_app_state(shared);
    (void)over_background_lending(lock, [&](core::net::RelayClient&) {
      first_in.set_value();
      release_first.get_future().wait();
      return 0;
    });
    (void)over_background_lending(lock, [&](core::net::RelayClient&) {
      ran_before_second = command_ran.load();
      return 0;
    });
  });
  first_in.get_future().wait();
  std::thread command([&] {
    CoreLock lock = lock_app_state(shared);
    command_ran = true;
  });
  while (lock_for_reading(shared)->background_waiters == 0) std::this_thread::yield();
  release_first.set_value();
  lender.join();
  command.join();
  EXPECT_TRUE(ran_before_second);
}

// A command's work that takes the client again right after giving it back
// lets a command that waited for it in between, with the turns as with
// background lending, looked at again however late the waiter wakes.
TEST_F(LentWait, ACommandWaitingForTheClientGoesBetweenTwoStepsOfACommandsWork) {
  SharedCore& shared = *shell_.state->core();
  std::promise<void> first_in;
  std::promise<void> release_first;
  std::atomic<bool> command_ran = false;
  bool ran_before_second = false;
  std::thread worker([&] {
    CoreLock lock = lock_app_state(shared);
    (void)over_lent_client(lock, [&](core::net::RelayClient&) -> expected<void, std::string> {
      first_in.set_value();
      release_first.get_future().wait();
      return {};
    });
    detail::let_lent_waiters_in(lock);
    (void)over_lent_client(lock, [&](core::net::RelayClient&) -> expected<void, std::string> {
      ran_before_second = command_ran.load();
      return {};
    });
  });
  first_in.get_future().wait();
  std::thread command([&] {
    CoreLock lock = lock_when_idle_within(*shell_.state);
    command_ran = true;
  });
  while (lock_for_reading(shared)->lent_waiters == 0) std::this_thread::yield();
  release_first.set_value();
  worker.join();
  command.join();
  EXPECT_TRUE(ran_before_second);
}

TEST_F(LentWait, PastTheLimitTheJobsTextIsTheAnswer) {
  struct Row {
    const char* name;
    LongJob job;
    std::string_view text;
  };
  const Row rows[] = {
      {"answering work", LongJob::Other, kBusy},
      {"backup", LongJob::Backup, kBackupRunning},
  };
  const LentCall post = hand_started_calls().front();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LentDevice lent = lend(row.job);
    std::future<CommandResult> answer = start(post);
    // Each step moves past any deadline the command set before it; with the
    // clock standing still no answer can come before the first.
    int steps = 0;
    while (steps < 500 && answer.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      clock_.advance(kLentWaitLimit);
      ++steps;
    }
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_GE(steps, 1);
    const CommandResult got = answer.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), row.text);
  }
}

}  // namespace
}  // namespace nolvane::app::commands
