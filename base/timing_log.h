// Marks of a message's way through the program, for the delivery benchmark:
// each mark is one line "nolvane-timing STEP MS" on standard error, MS the
// wall clock in milliseconds since 1970 with three decimals, so that the
// marks of two programs and a page's performance.timeOrigin line up on one
// machine. Written only when NOLVANE_TIMING is set when the program starts;
// otherwise a mark costs the test of one flag. A step is a fixed name, never
// a text of the person's. Safe from any thread.
#pragma once

#include <string_view>

namespace nolvane {

bool timing_log_on();

// The mark's line, without the test of the flag.
void write_timing_mark(std::string_view step);

inline void timing_mark(std::string_view step) {
  if (timing_log_on()) write_timing_mark(step);
}

}  // namespace nolvane
