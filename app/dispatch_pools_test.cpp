/*
 * Covers what callers of the pools rely on: results and exceptions cross threads, waiting tasks do
 * not block new ones, stopping ends long sleeps, and a throwing task leaves the pool working.
 */
#include "app/dispatch_pools.h"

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
  // Eight tasks hold their threads, so this one can run only on a ninth.
  pools.spawn([&] { ran.set_value(); });
  EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_GE(pools.task_threads(), 9u);
  // Without this the pool's destructor would wait for the eight tasks for ever.
  release.count_down();
}

TEST(TaskPools, StoppingWakesSleepers) {
  std::promise<bool> slept;
  auto result = slept.get_future();
  {
    TaskPools pools;
    // Only the destructor at the end of this block can cut the six hours short.
    pools.spawn([&] { slept.set_value(pools.sleep_for(std::chrono::hours(6))); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Zero wait is enough, because destruction has already joined the thread.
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

}  // namespace
}  // namespace nolvane::app
