// The relay layer's reading of the wall clock.
#pragma once

#include <cstdint>
#include <expected>

#include "base/clock.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Milliseconds since 1970; a clock before 1970 is ConnectionFailed "the system
// clock is before 1970: {}" with the clock's own text.
[[nodiscard]] std::expected<std::int64_t, NetError> now_ms(const Clock& clock);

}  // namespace nolvane::core::net
