// The loop's cycle without a relay: the order of the steps and where the
// lock is free, a device that cannot connect, one automatic-answer pass at a
// time, and the sleep before every cycle. Cycles against a real relay are
// in tests/loop_e2e_test.cpp.
#include "app/loop/background_loop.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "core/net/notices.h"

namespace nolvane::app {
namespace {

using namespace std::chrono_literals;

// Fixture for one BackgroundLoop at a time. options() replaces each step with one that records its
// name in steps_, and the tests override single steps where they need more. The clock moves only
// when a test advances it.
class LoopTest : public ::testing::Test {
 protected:
  SharedCore& core() { return *shell_.state->core(); }

  // Whether another thread could take the state lock right now.
  bool lock_free() {
    // The probe runs on a thread of its own because the step that asks may be on the thread
    // already holding the lock. A lock the probe does get is a temporary, given back before get()
    // returns, so asking changes nothing for the caller.
    return std::async(std::launch::async, [this] { return try_lock_app_state(core()).has_value(); }).get();
  }

  void note(std::string step) {
    // Steps may be noted on a loop thread while the test's thread exists beside it, so both
    // accessors take this mutex.
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }
  std::vector<std::string> steps() {
    std::lock_guard lock(mutex_);
    // Returns a copy, made while the mutex is still held.
    return steps_;
  }

  LoopOptions options() {
    LoopOptions o;
    o.clock = &clock_;
    // A sleep that gives false ends run() before its next cycle. Tests that call cycle() directly
    // never depend on it.
    o.sleep = [](std::chrono::milliseconds) { return false; };
    // Tasks are kept and not run, so a test can count them or choose when they run.
    o.spawn = [this](std::function<void()> task) { spawned_.push_back(std::move(task)); };
    // A random source that fails leaves the reconnect delay at exactly its base, which lets a test
    // expect 1s to the tick.
    o.random = [](std::span<std::uint8_t>) { return false; };
    // The name is captured by value because the returned step outlives this call.
    auto record = [this](std::string name) { return [this, name](AppHandle&) { note(name); }; };
    o.steps.finish_restore_files = record("finish_restore_files");
    o.steps.share_recovery_key = record("share_recovery_key");
    // This step gets the CoreState itself, so the lock must be held around it. The recorded name
    // changes if the lock is free, which turns the comparison of step names into a check of the
    // locking too.
    o.steps.forget_removed_agents = [this](CoreState&, const std::filesystem::path&) {
      note(lock_free() ? "forget_removed_agents unlocked" : "forget_removed_agents");
      return std::optional<std::string>();
    };
    // The opposite check: the exchange takes the lock itself, so it must start with the lock free,
    // and only then is the plain name recorded.
    o.steps.exchange = [this](AppHandle&) { note(lock_free() ? "exchange" : "exchange locked"); };
    o.steps.upkeep_agent_sessions = record("upkeep_agent_sessions");
    o.steps.flush_waiting_posts = record("flush_waiting_posts");
    o.steps.show = [this](AppHandle&, const std::vector<Notification>&) { note("show"); };
    o.steps.answering_worker = record("answering_worker");
    o.steps.auto_answer_task = record("auto_answer_task");
    o.steps.backup_upkeep = record("backup_upkeep");
    o.steps.thinning_upkeep = record("thinning_upkeep");
    return o;
  }

  testing::ShellHarness shell_;
  testing::ReportedErrors reported_;
  ManualClock clock_{1'700'000'000'000};
  std::mutex mutex_;
  std::vector<std::string> steps_;
  std::vector<std::function<void()>> spawned_;
};

TEST_F(LoopTest, AConnectedCycleRunsItsStepsInOrderWithTheLockOnlyUpToTheAgents) {
  {
    CoreLock lock = lock_app_state(core());
    lock->connection_up = true;
    lock->device.reset();  // lent out: the cycle syncs nothing
  }
  LoopOptions o = options();
  o.spawn = [](std::function<void()> task) { task(); };  // the tasks start where the loop starts them
  BackgroundLoop loop(*shell_.handle, std::move(o));
  loop.cycle();
  // The plain names of forget_removed_agents and exchange are the locking result: held for the
  // first, free for the second. "show" is in the list although nothing was synced.
  EXPECT_EQ(steps(), (std::vector<std::string>{"finish_restore_files", "share_recovery_key",
                                               "forget_removed_agents", "exchange", "upkeep_agent_sessions",
                                               "flush_waiting_posts", "show", "answering_worker",
                                               "auto_answer_task", "backup_upkeep", "thinning_upkeep"}));
  EXPECT_TRUE(shell_.events.events().empty());
}

TEST_F(LoopTest, ADeviceThatCannotConnectGetsNoStepsAndNoEvents) {
  struct Row {
    const char* name;
    bool store_open;
  };
  const Row rows[] = {
      {"store open, not set up", true},
      {"store closed", false},
  };
  // The rows share one fixture and the device reset is never undone, so the closed store has to
  // come last.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    steps_.clear();
    if (!row.store_open) lock_app_state(core())->device.reset();
    // A new loop for each row, so its attempts start from zero.
    BackgroundLoop loop(*shell_.handle, options());
    // Three cycles a second apart give a timed connection attempt the chance to come due, and
    // still none may be counted.
    for (int i = 0; i < 3; ++i) {
      loop.cycle();
      clock_.advance(1s);
    }
    EXPECT_EQ(steps().size(), 6u);  // the two restore steps, three times
    EXPECT_TRUE(spawned_.empty());
    EXPECT_EQ(loop.connection().attempts, 0u);
    EXPECT_FALSE(lock_app_state(core())->connection_up);
  }
  EXPECT_TRUE(shell_.events.events().empty());
  EXPECT_TRUE(reported_.texts().empty());
}

TEST_F(LoopTest, ARingEndsThePauseAndABurstDuringACycleMakesOneMoreCycle) {
  lock_app_state(core())->device.reset();  // cycles of the two restore steps only
  LoopOptions o = options();
  o.bell = shell_.pools.make_bell();
  // An empty function makes the loop fall back to its default sleep.
  o.sleep = {};  // the task pool's sleep, ended by the bell
  o.pause = std::chrono::hours(1);
  std::promise<void> in_first;
  std::promise<void> go;
  std::promise<void> in_second;
  std::shared_future<void> going = go.get_future().share();
  int cycles = 0;  // the loop's thread only
  // The first cycle is held open inside its first step until the test lets it go, so the burst of
  // rings surely falls while a cycle runs. Each promise is set in one numbered cycle only, since
  // setting it twice would throw.
  o.steps.finish_restore_files = [&](AppHandle&) {
    note("start");
    if (++cycles == 1) {
      in_first.set_value();
      going.wait();
    } else if (cycles == 2) {
      in_second.set_value();
    }
  };
  o.steps.share_recovery_key = [&](AppHandle&) { note("end"); };
  // The options are moved into the loop below, so the test keeps its own pointer to the bell.
  const std::shared_ptr<TaskPools::Bell> bell = o.bell;
  BackgroundLoop loop(*shell_.handle, std::move(o));
  std::thread runner([&] { loop.run(); });

  bell->ring();  // the first pause of an hour ends at once
  in_first.get_future().wait();
  for (int i = 0; i < 5; ++i) bell->ring();  // a burst while the cycle runs
  go.set_value();
  // Reaching the second cycle shows that the burst ended the next pause; without it this would
  // wait for an hour.
  in_second.get_future().wait();
  EXPECT_FALSE(bell->rung()) << "the burst would start a third cycle";

  // The loop is now in, or on its way to, another pause of an hour. Stopping the pools ends that
  // sleep, so run() returns and the join below can finish.
  EXPECT_TRUE(shell_.pools.stop_within(5s));
  runner.join();
  // Six rings in all gave two cycles: one for the first ring and one for the five of the burst
  // together.
  EXPECT_EQ(steps(), (std::vector<std::string>{"start", "end", "start", "end"}));
}

TEST_F(LoopTest, OneAutomaticAnswerPassAtATime) {
  {
    CoreLock lock = lock_app_state(core());
    lock->connection_up = true;
    lock->device.reset();
  }
  LoopOptions o = options();
  int workers = 0;
  int passes = 0;
  // The counters are plain ints because the held tasks run on the test's own thread.
  o.steps.answering_worker = [&](AppHandle&) { ++workers; };
  // A pass that has not ended until the test runs its task.
  std::vector<std::function<void()>> held;
  o.spawn = [&](std::function<void()> task) { held.push_back(std::move(task)); };
  o.steps.auto_answer_task = [&](AppHandle&) { ++passes; };
  BackgroundLoop loop(*shell_.handle, std::move(o));
  // The first cycle starts a worker and a pass. The pass has not ended, so the other four cycles
  // start only a worker each: 5 + 1 = 6 tasks.
  for (int i = 0; i < 5; ++i) loop.cycle();
  ASSERT_EQ(held.size(), 6u);  // five workers and one pass
  // The flag is already set although no task has run: it is raised when the pass is handed out,
  // not when it begins.
  EXPECT_TRUE(lock_app_state(core())->auto_answer_running);
  for (auto& task : held) task();
  EXPECT_EQ(workers, 5);
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(lock_app_state(core())->auto_answer_running);  // cleared at the pass's end

  // The tasks that have run are dropped, so the next count covers one cycle only: one worker and
  // one pass.
  held.clear();
  loop.cycle();
  EXPECT_EQ(held.size(), 2u);  // a new pass may start
}

TEST_F(LoopTest, APassThatThrowsStillClearsItsFlag) {
  {
    CoreLock lock = lock_app_state(core());
    lock->connection_up = true;
    lock->device.reset();
  }
  LoopOptions o = options();
  // The failure comes from inside the task, after the loop has set the flag.
  o.steps.auto_answer_task = [](AppHandle&) { throw std::runtime_error("the model run failed"); };
  BackgroundLoop loop(*shell_.handle, std::move(o));
  loop.cycle();
  // The exception may leave the task, so each one is caught here. What counts is that the flag is
  // down afterwards; if it stayed up, no later pass could start.
  for (auto& task : spawned_) {
    try {
      task();
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(lock_app_state(core())->auto_answer_running);
}

TEST_F(LoopTest, EveryCycleFollowsASleepAndAThrowingCycleDoesNotEndTheLoop) {
  lock_app_state(core())->device.reset();
  LoopOptions o = options();
  std::vector<std::chrono::milliseconds> sleeps;
  // True lets a cycle follow and false ends the loop. Sleeps 1 to 3 are each followed by a cycle
  // and sleep 4 ends run(), which gives three cycles and four sleeps.
  o.sleep = [&](std::chrono::milliseconds d) {
    sleeps.push_back(d);
    return sleeps.size() <= 3;
  };
  int cycles = 0;
  o.steps.finish_restore_files = [&](AppHandle&) {
    // The second cycle throws, and the count of 3 shows that the loop went on to the third.
    if (++cycles == 2) throw std::runtime_error("a step broke a rule");
  };
  BackgroundLoop loop(*shell_.handle, std::move(o));
  loop.run();
  EXPECT_EQ(cycles, 3);
  // Each wait is the default pause, also the one after the cycle that threw.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, 1000ms));
}

TEST_F(LoopTest, QueuedConnectionLossesGiveTheForwarderOneFailureAndNoPass) {
  {
    CoreLock lock = lock_app_state(core());
    lock->connection_up = true;
    // Never connected, so the client needs a reconnect as after a real loss.
    lock->device->events().push_back(core::net::event::Error{"the server closed the connection: gone"});
    lock->device->events().push_back(core::net::event::Settings{});
    lock->device->events().push_back(core::net::event::Error{"the connection is dead; call reconnect"});
  }
  BackgroundLoop loop(*shell_.handle, options());
  // Two errors are queued with a settings notice between them. The cycle must fold both errors
  // into one failure.
  loop.cycle();
  EXPECT_EQ(
      shell_.events.payloads("connection"),
      std::vector<std::string>{R"({"state":"reconnecting","message":"connection lost, reconnecting"})"});
  // One attempt for two errors: counting each would already lengthen the back-off.
  EXPECT_EQ(loop.connection().attempts, 1u);
  EXPECT_TRUE(loop.connection().outage);
  EXPECT_EQ(loop.connection().next_attempt - clock_.steady_now(), 1s);
  CoreLock lock = lock_app_state(core());
  EXPECT_FALSE(lock->connection_up);
  EXPECT_EQ(lock->device->events().size(), 1u);  // the settings notice waits for the next pass
  EXPECT_TRUE(lock->device->pending_events().empty());
  // The loss is told by the `connection` event alone, not as an error report as well.
  EXPECT_TRUE(reported_.texts().empty());
}

TEST_F(LoopTest, ADeadConnectionWithNothingQueuedIsAnOutageAllTheSame) {
  struct Row {
    const char* name;
    bool settings_notice;
  };
  const Row rows[] = {
      {"nothing queued", false},
      {"only a settings notice queued", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared for each row, so the expected list holds just this row's event.
    shell_.events.clear();
    {
      CoreLock lock = lock_app_state(core());
      // Raised again for each row, because the cycle of the row before took it down.
      lock->connection_up = true;
      // Never connected, so the client is dead as after a close a command's request met.
      lock->device->events().clear();
      if (row.settings_notice) lock->device->events().push_back(core::net::event::Settings{});
    }
    // A new loop begins without an outage, so each row announces its own.
    BackgroundLoop loop(*shell_.handle, options());
    loop.cycle();
    EXPECT_EQ(
        shell_.events.payloads("connection"),
        std::vector<std::string>{R"({"state":"reconnecting","message":"connection lost, reconnecting"})"});
    EXPECT_EQ(loop.connection().attempts, 1u);
    EXPECT_FALSE(lock_app_state(core())->connection_up);
  }
  EXPECT_TRUE(reported_.texts().empty());
}

TEST(ReplaceDeviceClient, CountsAGenerationEvenWhenDropping) {
  CoreState state;
  EXPECT_EQ(state.device_generation, 0u);
  // Neither call changes the empty device, yet both count, so a holder of an old generation number
  // can tell that a replacement happened.
  replace_device_client(state, std::nullopt);
  replace_device_client(state, std::nullopt);
  EXPECT_EQ(state.device_generation, 2u);
  EXPECT_FALSE(state.device.has_value());
}

}  // namespace
}  // namespace nolvane::app
