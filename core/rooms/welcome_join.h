// Joining a room from a Welcome: the new group proven against the key change
// that added this device and against every member's vouch, and the room's
// rows set as the join leaves them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/rooms/groups.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::rooms {

// Joins `room` (or joins it again after must_rejoin or a removal) from
// `welcome`, proven against `adding_change` (the key change the relay
// placed just before `next_seq`) and against every member's vouch
// (transaction). Gives the local ids of this device's own key changes of
// the room that the relay never accepted and that were dropped.
[[nodiscard]] expected<std::vector<std::string>, StoreError> join_room_from_welcome(
    Store& store, std::string_view room, std::string_view name, BytesView welcome, std::int64_t next_seq,
    BytesView adding_change, const SeenPairCheck& check_seen_pair);

}  // namespace nolvane::core::rooms
