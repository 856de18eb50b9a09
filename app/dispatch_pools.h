// The two thread pools behind the command dispatcher: the task pool, where
// every command that does not run in place and every background task runs,
// and the blocking pool for long jobs (sealing, opening kept files, agent
// turns), so that those never take every task thread.
//
// The task pool grows a thread whenever a task arrives and none is idle:
// commands queue on the state lock, and a fixed pool whose threads all wait
// there would hold back a command that never needs it (a file dialog). Both
// pools are safe from any thread. Destruction tells long-waiting tasks to
// stop (stopping()/sleep_for) and joins every thread; quitting stops them
// first with stop_within, which does not wait for ever.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

namespace nolvane::app {

class TaskPools {
 public:
  explicit TaskPools(std::size_t blocking_threads = 2);
  ~TaskPools();
  TaskPools(const TaskPools&) = delete;
  TaskPools& operator=(const TaskPools&) = delete;

  // Runs `task` on the task pool, detached. A task that throws is caught at
  // its edge and logged; the pool goes on.
  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> job);

  // Runs `job` on the blocking pool and waits for its result (or its
  // exception) on the calling thread.
  template <typename F>
  auto run_blocking(F job) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(job));
    std::future<R> result = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return result.get();
  }

  // Tells the tasks to stop and takes no new work; what is queued still
  // runs (a queued command sees stopping() and refuses). Waits up to `wait`
  // for every thread to end: true when all did (they are joined), false
  // when some task still runs, which the caller must not outlive except by
  // ending the process. Called once, from outside the pools.
  bool stop_within(std::chrono::milliseconds wait);

  // True once the pools stop (stop_within or destruction).
  bool stopping() const;
  // Waits `duration` or until the pools stop; false when they stopped.
  bool sleep_for(std::chrono::milliseconds duration);

  std::size_t task_threads() const;

 private:
  void announce_stop();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::app
