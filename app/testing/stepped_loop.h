// Loop options for a test that runs the background loop's cycles itself.
#pragma once

#include <chrono>
#include <functional>

#include "app/loop/background_loop.h"
#include "base/clock.h"

namespace nolvane::app::testing {

// The loop reads `clock`, its waits end at once and its tasks run where the
// loop starts them.
inline LoopOptions stepped_loop_options(const Clock& clock) {
  LoopOptions o;
  o.clock = &clock;
  o.sleep = [](std::chrono::milliseconds) { return false; };
  o.spawn = [](std::function<void()> task) { task(); };
  return o;
}

}  // namespace nolvane::app::testing
