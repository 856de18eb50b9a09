/*
 * Checks the waits with fixed random bytes, so that base and jitter can be stated to the
 * millisecond, and with a failing source and the system's own. One test runs through the failure
 * counts, the other holds the count at 3 and varies the bytes.
 */
#include "app/support/reconnect.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>

namespace nolvane::app {
namespace {

RandomFill fixed(std::array<std::uint8_t, 4> bytes) {
  return [bytes](std::span<std::uint8_t> out) {
    std::copy(bytes.begin(), bytes.end(), out.begin());
    // Reports failure unless exactly four bytes were asked for; the jitter would then be 0 and the
    // rows that expect some would fail.
    return out.size() == bytes.size();
  };
}

const RandomFill kFailing = [](std::span<std::uint8_t>) { return false; };

TEST(ReconnectDelay, DoublesFromOneSecondAndStaysAtSixty) {
  struct Row {
    std::uint32_t failures;
    std::int64_t base_ms;
  };
  const Row rows[] = {
      {0, 1'000},  // no failure yet is read as the first
      {1, 1'000},  {2, 2'000},  {3, 4'000},
      {4, 8'000},  {5, 16'000}, {6, 32'000},
      {7, 60'000},                                        // 2^6 = 64 s is cut to 60
      {8, 60'000}, {9, 60'000}, {4'294'967'295, 60'000},  // a saturated count
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.failures));
    EXPECT_EQ(reconnect_delay(row.failures, fixed({0, 0, 0, 0})).count(), row.base_ms);
    EXPECT_EQ(reconnect_delay(row.failures, fixed({0xff, 0xff, 0xff, 0xff})).count(), row.base_ms + 250);
    // A failing source gives exactly the base.
    EXPECT_EQ(reconnect_delay(row.failures, kFailing).count(), row.base_ms);
    // The real bytes are unknown, so only the range can be checked.
    const std::int64_t real = reconnect_delay(row.failures).count();
    EXPECT_GE(real, row.base_ms);
    EXPECT_LE(real, row.base_ms + 250);
  }
}

TEST(ReconnectDelay, JitterIsTheLittleEndianWordScaledAndRounded) {
  struct Row {
    const char* name;
    std::array<std::uint8_t, 4> bytes;
    std::int64_t jitter_ms;
  };
  const Row rows[] = {
      {"zero", {0, 0, 0, 0}, 0},
      {"2^30 is exactly 62.5 and rounds up", {0, 0, 0, 0x40}, 63},
      {"just below 2^30 rounds down", {0xff, 0xff, 0xff, 0x3f}, 62},
      // Read big-endian this would be 2^24 and give 1 ms.
      {"the first byte is the lowest", {0x01, 0, 0, 0}, 0},
      {"2^31 is half", {0, 0, 0, 0x80}, 125},
      {"the largest word rounds to 250", {0xff, 0xff, 0xff, 0xff}, 250},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Three failures give the base of 4000 ms. For 2^30 the jitter is 2^30 * 250 / 2^32 = 62.5,
    // and the added half makes it 63.
    EXPECT_EQ(reconnect_delay(3, fixed(row.bytes)).count(), 4'000 + row.jitter_ms);
  }
}

}  // namespace
}  // namespace nolvane::app
