// A mutex served first come, first served: a command that asked for the
// application state before the background loop's next round gets it first,
// so no caller can be passed over for ever. Meets the Lockable requirements
// (std::unique_lock works with it). Not recursive.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nolvane::app {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  // Waits until every earlier caller has had its turn.
  void lock();
  // Takes the mutex only when it is free and nobody waits for it.
  bool try_lock();
  void unlock();

  // Holders and waiters together; for tests that line callers up.
  std::uint64_t queued() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace nolvane::app
