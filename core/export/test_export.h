// Times the export tests share.
#pragma once

#include <cstdint>

namespace nolvane::core::exporting::testing {

inline constexpr std::int64_t kDay = 86'400'000;
// 2026-03-07 00:00:00 UTC.
inline constexpr std::int64_t k20260307 = 20'519 * kDay;

}  // namespace nolvane::core::exporting::testing
