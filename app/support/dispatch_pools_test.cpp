#include "app/support/dispatch_pools.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <stdexcept>

namespace nolvane::app {
namespace {

TEST(TaskPools, BlockingJobsGiveTheirResultOrException) {
  TaskPools pools(1);
  EXPECT_EQ(pools.run_blocking([] { return 42; }), 42);
  EXPECT_THROW(pools.run_blocking([]() -> int { throw std::runtime_error("job failed"); }),
               std::runtime_error);
}

// Tasks stuck on a lock never hold back a task that does not need it.
TEST(TaskPools, GrowsPastWaitingTasks) {
  std::latch release(1);
  std::atomic<int> waiting{0};
  TaskPools pools;  // last, so that its threads are joined before the latch goes
  for (int i = 0; i < 8; ++i)
    pools.spawn([&] {
      ++waiting;
      release.wait();
    });
  std::promise<void> ran;
  pools.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(pools.task_threads(), 9u);
  release.count_down();
}

TEST(TaskPools, StoppingWakesSleepers) {
  std::promise<bool> slept;
  auto result = slept.get_future();
  {
    TaskPools pools;
    pools.spawn([&] { slept.set_value(pools.sleep_for(std::chrono::hours(6))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(result.get());
}

TEST(TaskPools, AThrowingTaskEndsOnlyItself) {
  TaskPools pools;
  pools.spawn([] { throw std::logic_error("broken rule"); });
  std::promise<void> ran;
  pools.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// Quitting waits a bounded time: a task that ends on the stop signal is
// waited for, one stuck in a request is not, and no new work is taken.
TEST(TaskPools, StopWithinWaitsOnlyForTasksThatEnd) {
  std::latch stuck_release(1);
  std::promise<void> sleeping, stuck;
  std::atomic<bool> late_ran{false};
  {
    TaskPools pools;
    pools.spawn([&] {
      sleeping.set_value();
      while (pools.sleep_for(std::chrono::hours(6))) {
      }
    });
    sleeping.get_future().wait();
    EXPECT_TRUE(pools.stop_within(std::chrono::hours(1)));
    pools.spawn([&] { late_ran = true; });
  }
  EXPECT_FALSE(late_ran);

  TaskPools pools;
  pools.spawn([&] {
    stuck.set_value();
    stuck_release.wait();
  });
  stuck.get_future().wait();
  EXPECT_FALSE(pools.stop_within(std::chrono::milliseconds(1)));
  EXPECT_TRUE(pools.stopping());
  stuck_release.count_down();  // the destructor joins it
}

}  // namespace
}  // namespace nolvane::app
