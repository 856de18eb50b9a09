// The places of a room this device can hand over to another of the person's
// devices: those it has read without a skipped range in between.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "base/expected.h"
#include "core/net/error.h"
#include "core/store/store.h"

namespace nolvane::core::net {

// [first, end) narrowed: empty at `first` when it lies in a skipped range,
// else cut at the first skipped range after it and at the room's next place
// to read. The store's failures ("no read position for room {}: …" among
// them) as NetError Store.
[[nodiscard]] expected<std::pair<std::uint64_t, std::uint64_t>, NetError> room_read_position(
    const store::Store& store, std::string_view room, std::uint64_t first, std::uint64_t end);

}  // namespace nolvane::core::net
