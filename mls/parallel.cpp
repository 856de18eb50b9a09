#include "mls/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <system_error>
#include <thread>
#include <vector>

namespace nolvane::mls::detail {

std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // hardware_concurrency counts every core of the machine, also those a
  // taskset or container keeps us from.
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1U, std::thread::hardware_concurrency());
}

void parallel_for(std::size_t count, std::size_t min_per_thread,
                  const std::function<void(std::size_t)>& work) {
  const std::size_t threads =
      std::min(usable_cores(), std::max<std::size_t>(1, count / std::max<std::size_t>(1, min_per_thread)));
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  // Handed out in small batches, not one fixed share per thread: on a busy
  // machine a thread that waits for its core would otherwise hold up the end.
  const std::size_t batch = std::max<std::size_t>(1, count / (threads * 8));
  std::atomic<std::size_t> next = 0;
  std::vector<std::exception_ptr> failures(threads);
  auto run = [&](std::size_t t) {
    try {
      for (std::size_t start = next.fetch_add(batch); start < count; start = next.fetch_add(batch)) {
        for (std::size_t i = start; i < std::min(count, start + batch); ++i) work(i);
      }
    } catch (...) {
      failures[t] = std::current_exception();
    }
  };
  std::vector<std::thread> started;
  started.reserve(threads - 1);
  for (std::size_t t = 1; t < threads; ++t) {
    try {
      started.emplace_back(run, t);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the others take its share
    }
  }
  run(0);
  for (std::thread& thread : started) thread.join();
  for (const std::exception_ptr& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

}  // namespace nolvane::mls::detail
