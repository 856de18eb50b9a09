// One role entry of a room read at its place: whether its signed role
// record can be trusted (by the chain already held, the head a member
// stated when adding this device, the signer's account key and the signer
// still holding a role), storing a trusted record and noting the room's
// roles failed otherwise. Either way the entry counts as read.
//
// Runs inside the entry's transaction (apply_entries.h), which moves the
// read position and commits. Only an unreadable record, a record of
// another room, the clock and the database end the page.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "core/net/entries.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::outbox {

// `entry` carries a role record. Invalid "room {} received a role record
// that cannot be read: {}" and "room {} received a role record for room
// {}"; "the clock is before 1970: {}"; database errors.
[[nodiscard]] expected<void, store::StoreError> apply_role_entry(store::Store& store, std::string_view room,
                                                                 const net::RoomEntry& entry);

}  // namespace nolvane::core::outbox
