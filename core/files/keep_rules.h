// The keep rules of files: which files a computer keeps, and the growing wait
// before a kept file that failed is tried again. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace nolvane::core::files {

// The wait before the next automatic try of a kept file, by the failures
// recorded so far: 1 minute, 10 minutes, 1 hour, then 1 day.
std::int64_t file_retry_wait_ms(std::uint32_t failures);
// When the next try is due and the new failure count: with retry, now + the
// wait (saturating) and count + 1 (saturating); without, now and 0.
std::pair<std::int64_t, std::uint32_t> next_file_try(std::int64_t now_ms, std::uint32_t failures, bool retry);

// The keep rules: a file is wanted when the rule that applies is forever or
// some days; the room's rule, when set, wins over this computer's.
enum class KeepTime { Forever, Days365, Days90, Days30, Days7, Days0 };
bool file_is_wanted(std::optional<KeepTime> room_rule, std::optional<KeepTime> computer_rule);
// A type beginning with exactly "image/" falls under the photo rules.
bool is_photo_type(std::string_view type);

}  // namespace nolvane::core::files
