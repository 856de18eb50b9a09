/*
 * Passes a good reading through unchanged and rewraps the clock's own error text as a NetError.
 */
#include "core/net/clock.h"

namespace nolvane::core::net {

std::expected<std::int64_t, NetError> now_ms(const Clock& clock) {
  auto ms = read_clock_ms(clock);
  if (!ms)
    return std::unexpected(NetError::connection_failed("the system clock is before 1970: " + ms.error()));
  return *ms;
}

}  // namespace nolvane::core::net
