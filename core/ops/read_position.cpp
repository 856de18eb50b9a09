/*
 * Finds how much of a requested range this device has read, taking the room's skipped ranges and
 * next place from the store and leaving the cutting to narrow_read_position.
 */
#include "core/ops/read_position.h"

#include <vector>

#include "core/net/refusals.h"
#include "core/store/sync_position.h"

namespace nolvane::core::net {

expected<std::pair<std::uint64_t, std::uint64_t>, NetError> room_read_position(const store::Store& store,
                                                                               std::string_view room,
                                                                               std::uint64_t first,
                                                                               std::uint64_t end) {
  auto gaps = store::room_gaps(store, room);
  if (!gaps) return unexpected(NetError::store(std::move(gaps.error())));
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  ranges.reserve(gaps->size());
  for (const store::Gap& gap : *gaps) {
    // Inside a skipped range nothing can be handed over, whatever was read after it.
    if (gap.from <= first && first < gap.to) return std::pair{first, first};
    ranges.emplace_back(gap.from, gap.to);
  }
  // Read after the loop, so a start inside a gap is answered without it.
  auto next = store::next_seq(store, room);
  if (!next) return unexpected(NetError::store(std::move(next.error())));
  return narrow_read_position(first, end, ranges, *next);
}

}  // namespace nolvane::core::net
