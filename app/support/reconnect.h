// The one back-off rule for relay connects: this device's background loop,
// the event forwarder that finds the connection lost, and each agent's
// session upkeep all wait by it, so their attempts spread out alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>

namespace nolvane::app {

// Fills the span with random bytes; false when the source fails.
using RandomFill = std::function<bool(std::span<std::uint8_t>)>;

// The wait before the next attempt after `failures` failed attempts in a row
// (0 counts as 1): min(2^min(n-1, 6), 60) s, plus round(r * 250 / 2^32) ms
// for r the little-endian u32 of four random bytes, so 0 to 250 ms of
// jitter keeps many clients from coming back in step. A failing source gives
// no jitter and is not reported. Any thread.
std::chrono::milliseconds reconnect_delay(std::uint32_t failures, const RandomFill& random);
// The same over the system's random source.
std::chrono::milliseconds reconnect_delay(std::uint32_t failures);

}  // namespace nolvane::app
