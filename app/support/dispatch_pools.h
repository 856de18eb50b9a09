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
  // its edge and logged; the pool goes on. False once the pools stop: the
  // task was not taken.
  bool spawn(std::function<void()> task);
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

  // Ends one sleeper's wait early (sleep_for with a bell). Rung from any
  // thread, even after the pools are gone; rings not yet heard count as one.
  class Bell {
   public:
    void ring();
    // Whether a ring waits to be heard.
    bool rung() const;

   private:
    friend class TaskPools;
    struct StopState;
    explicit Bell(std::shared_ptr<StopState> stop) : stop_(std::move(stop)) {}
    std::shared_ptr<StopState> stop_;
    bool rung_ = false;  // under the stop state's mutex
  };
  std::shared_ptr<Bell> make_bell();

  // True once the pools stop (stop_within or destruction).
  bool stopping() const;
  // Waits `duration` or until the pools stop; false when they stopped.
  bool sleep_for(std::chrono::milliseconds duration);
  // The same, also ended by a ring of `bell`, which the wait uses up (a ring
  // since the last wait ends this one at once).
  bool sleep_for(std::chrono::milliseconds duration, Bell& bell);

  std::size_t task_threads() const;

 private:
  void announce_stop();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::app
