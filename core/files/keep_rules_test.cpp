/*
 * Checks the retry schedule, its limits and the choice of rule with fixed inputs, without a clock
 * or a store.
 */
#include "core/files/keep_rules.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace nolvane::core::files {
namespace {

TEST(KeepRules, RetryWaitsAndRules) {
  struct Row {
    std::uint32_t failures;
    std::int64_t wait;
  };
  // The row with 7 failures shows that the wait stays at one day.
  const Row rows[] = {{0, 60'000}, {1, 600'000}, {2, 3'600'000}, {3, 86'400'000}, {7, 86'400'000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.failures);
    EXPECT_EQ(next_file_try(1'000, row.failures, true), std::make_pair(1'000 + row.wait, row.failures + 1));
  }
  EXPECT_EQ(next_file_try(5, 9, false), std::make_pair(std::int64_t{5}, std::uint32_t{0}));
  // One day more would pass INT64_MAX and one failure more would wrap the count to 0, so both must
  // stay at their limits.
  EXPECT_EQ(next_file_try(INT64_MAX - 1, UINT32_MAX, true), std::make_pair(INT64_MAX, UINT32_MAX));

  EXPECT_FALSE(file_is_wanted(KeepTime::Days0, KeepTime::Forever));
  EXPECT_TRUE(file_is_wanted(KeepTime::Forever, KeepTime::Days0));
  EXPECT_TRUE(file_is_wanted(std::nullopt, KeepTime::Days7));
  EXPECT_FALSE(file_is_wanted(std::nullopt, std::nullopt));
  EXPECT_TRUE(is_photo_type("image/png"));
  // The prefix must match in case and include the slash.
  for (const char* type : {"IMAGE/PNG", "image", "", "text/plain"}) {
    SCOPED_TRACE(type);
    EXPECT_FALSE(is_photo_type(type));
  }
}

}  // namespace
}  // namespace nolvane::core::files
