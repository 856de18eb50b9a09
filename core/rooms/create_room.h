// Making a room on this device and exporting a room's group information, the
// two steps that give the relay the GroupInfo of a room ("open",
// "openPrivate").
#pragma once

#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::rooms {

// A new room named `name` owned by this account's person, its group holding
// this device alone (group id = the room id's bytes), in one transaction:
// the room's rows, the owner's member generation 0 and the MLS group. Gives
// the GroupInfo (with the ratchet tree) as an MLSMessage. A room id already
// stored fails at its insert, so the stored room and its group stay as they
// were; without an identity: "this store has no identity yet". Nothing of a
// failed call remains.
[[nodiscard]] expected<Bytes, store::StoreError> create_room(store::Store& store, std::string_view room,
                                                             std::string_view name);

// The current GroupInfo of the room's group (found through room_groups or
// the room id's bytes), signed by this device, with the ratchet tree, as an
// MLSMessage. Writes nothing. Fails as own_signer and open_room_group_by_id
// do: no identity, no signature key, no stored group, a group that does not
// load.
[[nodiscard]] expected<Bytes, store::StoreError> room_group_info(const store::Store& store,
                                                                 std::string_view room);

}  // namespace nolvane::core::rooms
