// The rows of a room made on this device, written in one place for room
// creation, private chats and the tests that need a room.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// Inside the caller's transaction (which also makes the room's group): the
// rooms row, the roles at place 0 with the room's member counter, and the
// read position 0. A room id already stored fails at the first insert with
// the database's message, before anything of the room is touched.
[[nodiscard]] expected<void, StoreError> insert_new_room(Store& store, std::string_view room,
                                                         std::string_view name, const RoomRoles& roles);

}  // namespace nolvane::core::store
