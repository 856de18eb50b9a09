/*
 * Computes retry times and keep decisions from the arguments alone. next_file_try looks up the
 * wait with the count before raising it, so a count of 0 waits one minute.
 */
#include "core/files/keep_rules.h"

#include <algorithm>
#include <limits>

namespace nolvane::core::files {

std::int64_t file_retry_wait_ms(std::uint32_t failures) {
  constexpr std::int64_t kWaits[] = {60'000, 600'000, 3'600'000, 86'400'000};
  // Capped at the last index: 7 failures read kWaits[3], not past the array.
  return kWaits[std::min<std::uint32_t>(failures, 3)];
}

std::pair<std::int64_t, std::uint32_t> next_file_try(std::int64_t now_ms, std::uint32_t failures,
                                                     bool retry) {
  if (!retry) return {now_ms, 0};
  const std::int64_t wait = file_retry_wait_ms(failures);
  // Compares before adding, because signed overflow is undefined.
  const std::int64_t next = now_ms > std::numeric_limits<std::int64_t>::max() - wait
                                ? std::numeric_limits<std::int64_t>::max()
                                : now_ms + wait;
  const std::uint32_t count = failures == std::numeric_limits<std::uint32_t>::max() ? failures : failures + 1;
  return {next, count};
}

bool file_is_wanted(std::optional<KeepTime> room_rule, std::optional<KeepTime> computer_rule) {
  // A room rule of Days0 counts as set, so it beats a computer rule of Forever.
  const std::optional<KeepTime> rule = room_rule ? room_rule : computer_rule;
  return rule.has_value() && *rule != KeepTime::Days0;
}

bool is_photo_type(std::string_view type) { return type.starts_with("image/"); }

}  // namespace nolvane::core::files
