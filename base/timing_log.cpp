#include "base/timing_log.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace nolvane {

bool timing_log_on() {
  static const bool on = std::getenv("NOLVANE_TIMING") != nullptr;
  return on;
}

void write_timing_mark(std::string_view step) {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const double ms = std::chrono::duration<double, std::milli>(since).count();
  // One write, so that marks from several threads never mix within a line.
  const std::string line = fmt::format("nolvane-timing {} {:.3f}\n", step, ms);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace nolvane
