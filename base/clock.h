// The clock behind an interface, so that tests can set the time. Times are
// milliseconds since 1970-01-01 00:00 UTC; a clock set before 1970 is an error
// whose wording each caller chooses ("the clock is before 1970: {}" on the
// store side, "the system clock is before 1970: {}" in the relay layer).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <string>

namespace nolvane {

class Clock {
 public:
  virtual ~Clock() = default;

  // Wall-clock time since 1970 (negative before it), or the operating
  // system's error text when the clock cannot be read.
  [[nodiscard]] virtual std::expected<std::chrono::nanoseconds, std::string> since_epoch() const = 0;

  // A clock that never runs backwards, for elapsed times (hourly checks,
  // time-outs); unrelated to the wall clock.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
};

// The operating system's clocks; safe from any thread.
const Clock& system_clock();

// The clock of an owner that names none (a store opened without one): the
// operating system's. Components take a Clock& and default to this, so that
// only base decides what "no clock given" means.
const Clock& default_clock();

// Whole milliseconds since 1970 (sub-millisecond part truncated). A time
// before 1970 gives the clock's own error text, which says how far before it
// is; a clock the system cannot read gives the system's text. Callers wrap it
// in their own sentence (the relay layer's now_ms, the store's now_ms);
// it is not called now_ms so that it never competes with those by lookup.
[[nodiscard]] std::expected<std::int64_t, std::string> read_clock_ms(const Clock& clock = system_clock());

// A clock for tests: starts at the given time and moves only when told to.
// Safe from any thread.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::int64_t ms = 0) : wall_(std::chrono::milliseconds(ms)) {}

  std::expected<std::chrono::nanoseconds, std::string> since_epoch() const override;
  std::chrono::steady_clock::time_point steady_now() const override;

  // Sets the wall clock (may be before 1970); the steady clock stays.
  void set_ms(std::int64_t ms);
  void set(std::chrono::nanoseconds since_epoch);
  // Moves both clocks forward.
  void advance(std::chrono::nanoseconds by);
  // Makes the wall clock unreadable with this error text; an empty text
  // makes it readable again.
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::chrono::nanoseconds wall_;
  std::chrono::nanoseconds steady_{0};
  std::string failure_;
};

}  // namespace nolvane
