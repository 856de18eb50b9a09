#include "app/support/dispatch_pools.h"

#include <malloc.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace nolvane::app {

namespace {

// A queue served by threads; `grow` adds a thread whenever work waits and no
// thread is idle.
class Pool {
 public:
  Pool(std::size_t threads, bool grow, const char* label) : grow_(grow), label_(label) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < threads; ++i) start_thread();
  }

  ~Pool() { stop(); }

  void stop() {
    begin_stop();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

  // No more work is taken; the threads end once the queue is empty.
  void begin_stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Joins the threads when all of them end by `deadline`; false otherwise,
  // leaving them running.
  bool ended_by(std::chrono::steady_clock::time_point deadline) {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      if (!ended_.wait_until(lock, deadline, [&] { return serving_ == 0; })) return false;
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    return true;
  }

  bool post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
      queue_.push_back(std::move(work));
      if (grow_ && idle_ < queue_.size()) start_thread();
    }
    wake_.notify_one();
    return true;
  }

  std::size_t threads() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
  }

 private:
  // Called with mutex_ held.
  void start_thread() {
    ++serving_;
    threads_.emplace_back([this] { serve(); });
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) {  // stopping, nothing left
        --serving_;
        ended_.notify_all();
        return;
      }
      auto work = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        work();
      } catch (const std::exception& e) {
        spdlog::error("a {} stopped on a broken rule: {}", label_, e.what());
      } catch (...) {
        spdlog::error("a {} stopped on a broken rule", label_);
      }
      lock.lock();
    }
  }

  const bool grow_;
  const char* const label_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  std::size_t serving_ = 0;  // threads not yet ended
  bool stopping_ = false;
};

// glibc hands the free top of a thread's heap back to the system once it
// passes a threshold, and a command that reads a large room (its rows, their
// JSON text) frees ten megabytes or more at once. Every such command then
// touched its memory afresh, a page fault per page, which cost more than
// reading the rows. Freed memory up to these bounds stays with the process
// for the next command.
void keep_freed_heap() {
  static std::once_flag once;
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 64 * 1024 * 1024);
  });
}

}  // namespace

// Shared with the bells, which may outlive the pools.
struct TaskPools::Bell::StopState {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopping = false;
};

struct TaskPools::Impl {
  explicit Impl(std::size_t blocking) : tasks(2, true, "task"), blocking(blocking, false, "blocking job") {}

  std::shared_ptr<Bell::StopState> stop = std::make_shared<Bell::StopState>();
  Pool tasks;
  Pool blocking;
};

TaskPools::TaskPools(std::size_t blocking_threads)
    : impl_(std::make_unique<Impl>(blocking_threads == 0 ? 1 : blocking_threads)) {
  keep_freed_heap();
}

TaskPools::~TaskPools() {
  announce_stop();
  impl_->tasks.stop();
  impl_->blocking.stop();
}

void TaskPools::announce_stop() {
  {
    std::lock_guard lock(impl_->stop->mutex);
    impl_->stop->stopping = true;
  }
  impl_->stop->wake.notify_all();
}

bool TaskPools::stop_within(std::chrono::milliseconds wait) {
  announce_stop();
  impl_->tasks.begin_stop();
  impl_->blocking.begin_stop();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool tasks_ended = impl_->tasks.ended_by(deadline);
  return impl_->blocking.ended_by(deadline) && tasks_ended;
}

bool TaskPools::spawn(std::function<void()> task) { return impl_->tasks.post(std::move(task)); }

void TaskPools::spawn_blocking(std::function<void()> job) { impl_->blocking.post(std::move(job)); }

bool TaskPools::stopping() const {
  std::lock_guard lock(impl_->stop->mutex);
  return impl_->stop->stopping;
}

void TaskPools::Bell::ring() {
  {
    std::lock_guard lock(stop_->mutex);
    rung_ = true;
  }
  stop_->wake.notify_all();
}

bool TaskPools::Bell::rung() const {
  std::lock_guard lock(stop_->mutex);
  return rung_;
}

std::shared_ptr<TaskPools::Bell> TaskPools::make_bell() {
  return std::shared_ptr<Bell>(new Bell(impl_->stop));
}

bool TaskPools::sleep_for(std::chrono::milliseconds duration) {
  Bell::StopState& stop = *impl_->stop;
  std::unique_lock lock(stop.mutex);
  return !stop.wake.wait_for(lock, duration, [&] { return stop.stopping; });
}

bool TaskPools::sleep_for(std::chrono::milliseconds duration, Bell& bell) {
  Bell::StopState& stop = *impl_->stop;
  std::unique_lock lock(stop.mutex);
  stop.wake.wait_for(lock, duration, [&] { return stop.stopping || bell.rung_; });
  bell.rung_ = false;
  return !stop.stopping;
}

std::size_t TaskPools::task_threads() const { return impl_->tasks.threads(); }

}  // namespace nolvane::app
