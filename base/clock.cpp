/*
 * Gives the program its time through the Clock interface, from the system or from a clock set by
 * hand. read_clock_ms turns a clock's wall time into whole milliseconds and reports a failed or
 * pre-1970 reading as an error text. ManualClock guards its wall time, steady time and failure
 * text with one mutex, so threads can read it while another moves it.
 */
#include "base/clock.h"

#include <fmt/format.h>
#include <time.h>

#include <cerrno>
#include <system_error>

namespace nolvane {
namespace {

class SystemClock final : public Clock {
 public:
  std::expected<std::chrono::nanoseconds, std::string> since_epoch() const override {
    // clock_gettime rather than std::chrono::system_clock, so that a failure
    // comes back with the system's own text instead of a bogus time.
    timespec ts{};
    if (clock_gettime(CLOCK_REALTIME, &ts) != 0) {
      return std::unexpected(std::system_category().message(errno));
    }
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }

  std::chrono::steady_clock::time_point steady_now() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& system_clock() {
  // Built on the first call, so it is ready even for a caller that runs during static
  // initialization.
  static const SystemClock clock;
  return clock;
}

const Clock& default_clock() { return system_clock(); }

std::expected<std::int64_t, std::string> read_clock_ms(const Clock& clock) {
  auto ns = clock.since_epoch();
  if (!ns) return std::unexpected(std::move(ns).error());
  if (ns->count() < 0) {
    // Rounded up, so that a clock a fraction of a millisecond early never
    // reads as "0 ms before".
    const auto before = (-ns->count() + 999'999) / 1'000'000;
    return std::unexpected(fmt::format("it reads {} ms before 1970-01-01 00:00 UTC", before));
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(*ns).count();
}

std::expected<std::chrono::nanoseconds, std::string> ManualClock::since_epoch() const {
  std::lock_guard lock(mutex_);
  // An empty text means no failure, so fail_with("") makes the clock work again; steady_now is not
  // affected.
  if (!failure_.empty()) return std::unexpected(failure_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualClock::steady_now() const {
  std::lock_guard lock(mutex_);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(steady_));
}

void ManualClock::set_ms(std::int64_t ms) { set(std::chrono::milliseconds(ms)); }

// Moves the wall time alone, like a corrected system clock; advance moves both.
void ManualClock::set(std::chrono::nanoseconds since_epoch) {
  std::lock_guard lock(mutex_);
  wall_ = since_epoch;
}

void ManualClock::advance(std::chrono::nanoseconds by) {
  std::lock_guard lock(mutex_);
  wall_ += by;
  steady_ += by;
}

void ManualClock::fail_with(std::string text) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace nolvane
