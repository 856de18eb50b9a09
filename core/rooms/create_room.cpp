/*
 * Stores a new room's rows and its MLS group in one transaction, and exports the group information
 * of a room already stored. Creation runs in a fixed order: identity, room rows, owner's
 * generation, group, commit. The export starts with this device's signer, then goes from room to
 * group id to loaded group, and signs the result.
 */
#include "core/rooms/create_room.h"

#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/new_room.h"
#include "core/store/roles.h"
#include "mls/group.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {

expected<Bytes, StoreError> create_room(Store& store, std::string_view room, std::string_view name) {
  store::Connection& conn = store.connection();
  NV_TRY(store::Transaction tx, store::Transaction::begin(conn));
  NV_TRY(auto own, store::own_identity_text(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  const std::string person = std::string(proto::person_of(*own));
  store::RoomRoles roles;
  roles.owner = person;
  // The rows go first: a taken room id fails here, before the group step
  // could meet the stored room's group.
  NV_TRY_VOID(store::insert_new_room(store, room, name, roles));
  NV_TRY_VOID(store::add_member_gen_zero(store, room, person));
  NV_TRY(Bytes info, create_room_group(store, room));
  // The GroupInfo is handed out only once this succeeds, so a caller never holds one for a room
  // that was not stored.
  NV_TRY_VOID(store::transaction_commit(tx));
  return info;
}

expected<Bytes, StoreError> room_group_info(const Store& store, std::string_view room) {
  NV_TRY(OwnSigner own, rooms::own_signer(store));
  NV_TRY(Bytes group_id, query_room_group_id(store, room));
  NV_TRY(mls::GroupState group, open_room_group_by_id(store, group_id));
  return mls::group_info_message(group, own.signer);
}

}  // namespace nolvane::core::rooms
