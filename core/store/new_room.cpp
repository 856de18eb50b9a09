/*
 * Writes a room's first rows through the store's connection in a fixed sequence, room, then roles,
 * then sync position; a failing step returns at once and leaves the earlier rows for the caller's
 * transaction to undo.
 */
#include "core/store/new_room.h"

#include <optional>

#include "core/store/db.h"
#include "core/store/roles.h"

namespace nolvane::core::store {

expected<void, StoreError> insert_new_room(Store& store, std::string_view room, std::string_view name,
                                           const RoomRoles& roles) {
  Connection& conn = store.connection();
  NV_TRY_VOID(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?2)", {room, name}));
  NV_TRY_VOID(put_room_roles(store, room, roles, 0, std::nullopt));
  NV_TRY_VOID(conn.execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, 0)", {room}));
  return {};
}

}  // namespace nolvane::core::store
