/*
 * Computes a doubling, capped wait in whole seconds and adds a small random part in milliseconds.
 */
#include "app/support/reconnect.h"

#include <algorithm>
#include <array>

#include "crypto/random.h"

namespace nolvane::app {

std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const RandomFill& random) {
  // Raising 0 to 1 first keeps the subtraction from wrapping; the cap of 6 keeps the shift small
  // however high the count.
  const std::uint32_t exponent = std::min<std::uint32_t>(std::max<std::uint32_t>(failures, 1) - 1, 6);
  const std::uint64_t base_s = std::min<std::uint64_t>(std::uint64_t{1} << exponent, 60);
  std::uint64_t jitter_ms = 0;
  std::array<std::uint8_t, 4> bytes{};
  // An empty function is skipped like a failing one, leaving the jitter at 0.
  if (random && random(bytes)) {
    const std::uint64_t r = std::uint64_t{bytes[0]} | std::uint64_t{bytes[1]} << 8 |
                            std::uint64_t{bytes[2]} << 16 | std::uint64_t{bytes[3]} << 24;
    // Rounded to the nearest millisecond, halves up: 0 to 250 inclusive.
    jitter_ms = (r * 250 + (std::uint64_t{1} << 31)) >> 32;
  }
  return std::chrono::milliseconds(static_cast<std::int64_t>(base_s * 1000 + jitter_ms));
}

std::chrono::milliseconds reconnect_delay(std::uint32_t failures) {
  return reconnect_delay(failures, [](std::span<std::uint8_t> out) { return crypto::fill_random(out); });
}

}  // namespace nolvane::app
