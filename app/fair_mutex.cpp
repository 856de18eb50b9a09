/*
 * Gives each caller a numbered ticket and admits them in that order.
 */
#include "app/fair_mutex.h"

namespace nolvane::app {

void FairMutex::lock() {
  std::unique_lock lock(mutex_);
  const std::uint64_t ticket = next_ticket_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool FairMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (next_ticket_ != serving_) return false;
  ++next_ticket_;
  return true;
}

void FairMutex::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  // Each waiter wants a different ticket; waking just one could wake the wrong one and leave the
  // next in line asleep.
  turn_.notify_all();
}

std::uint64_t FairMutex::queued() const {
  std::lock_guard lock(mutex_);
  return next_ticket_ - serving_;
}

}  // namespace nolvane::app
