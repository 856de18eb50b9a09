/*
 * Checks the order of posts with real threads, the fallback when no runner can be spawned, and the
 * limit on remembered refused chains. Spawn functions made here decide where a runner goes.
 */
#include "app/post_lines.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nolvane::app {
namespace {

TEST(PostLines, ARoomsPostsRunInTurnAndOtherRoomsGoOnMeanwhile) {
  PostLines lines;
  std::vector<std::thread> threads;
  // Each runner gets a thread of its own, so the size of `threads` is the number of runners
  // started.
  const PostLines::Spawn spawn = [&](std::function<void()> task) {
    threads.emplace_back(std::move(task));
    return true;
  };
  std::mutex mutex;
  std::vector<std::string> ran;
  auto note = [&](std::string name) {
    std::lock_guard lock(mutex);
    ran.push_back(std::move(name));
  };
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::latch other_ran(1);
  lines.run_in_line(
      "r1",
      [&, released] {
        // Holds the r1 runner inside its first post, so the three posts after it have to queue
        // while r2 goes ahead.
        released.wait();
        note("r1 first");
      },
      spawn);
  lines.run_in_line("r1", [&] { note("r1 second"); }, spawn);
  lines.run_in_line("r1", [&] { throw std::runtime_error("broken"); }, spawn);
  lines.run_in_line("r1", [&] { note("r1 after a broken one"); }, spawn);
  lines.run_in_line(
      "r2",
      [&] {
        note("r2");
        other_ran.count_down();
      },
      spawn);
  other_ran.wait();
  EXPECT_EQ(threads.size(), 2u) << "one runner a room";
  release.set_value();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ran, (std::vector<std::string>{"r2", "r1 first", "r1 second", "r1 after a broken one"}));
  // An empty line starts a runner again.
  lines.run_in_line("r1", [&] { note("r1 later"); }, spawn);
  // The last thread is the new runner; the earlier ones are already joined.
  threads.back().join();
  EXPECT_EQ(ran.back(), "r1 later");
}

// The pools stop between the dispatcher's look and the spawn: the post is still taken.
TEST(PostLines, APostNoPoolTakesRunsWhereItWasHandedOver) {
  PostLines lines;
  bool ran = false;
  lines.run_in_line("r1", [&] { ran = true; }, [](std::function<void()>) { return false; });
  EXPECT_TRUE(ran);
  // Runs at once only if the first call emptied the line; otherwise this post would just queue and
  // `ran` would stay true.
  lines.run_in_line("r1", [&] { ran = false; }, [](std::function<void()>) { return false; });
  EXPECT_FALSE(ran) << "the line was left behind";
}

TEST(PostLines, ARefusedChainIsKeptAmongTheNewest) {
  PostLines lines;
  EXPECT_FALSE(lines.chain_refused("c0"));
  lines.refuse_chain("c0");
  lines.refuse_chain("c0");
  EXPECT_TRUE(lines.chain_refused("c0"));
  EXPECT_FALSE(lines.chain_refused("c1"));
  // With c0 that makes 65 chains, one more than the 64 kept, so the oldest, c0, drops out.
  for (int i = 1; i <= 64; ++i) lines.refuse_chain("c" + std::to_string(i));
  EXPECT_FALSE(lines.chain_refused("c0"));
  EXPECT_TRUE(lines.chain_refused("c1"));
  EXPECT_TRUE(lines.chain_refused("c64"));
}

}  // namespace
}  // namespace nolvane::app
