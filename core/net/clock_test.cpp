/*
 * Drives now_ms with a manual clock through one reading after 1970 and one before, where the full
 * error text is compared.
 */
#include "core/net/clock.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

TEST(RelayNowMs, BeforeNineteenSeventyIsAConnectionFailure) {
  ManualClock clock(1234);
  EXPECT_EQ(now_ms(clock), 1234);
  clock.set_ms(-1);
  EXPECT_EQ(
      now_ms(clock).error().to_string(),
      "the connection failed: the system clock is before 1970: it reads 1 ms before 1970-01-01 00:00 UTC");
}

}  // namespace
}  // namespace nolvane::core::net
