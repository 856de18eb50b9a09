/*
 * Finds which stored room serves as the private chat of two people, from the roles, the member
 * list and the private_starts table. Both lookups put a room through is_available first and
 * is_private_chat_between second. find_private_chat then checks the member list too, while
 * latest_private_start_with does not, so it can return a room whose group still lacks the other
 * person. The list of room ids is read once per lookup and handed on to is_available.
 */
#include "core/store/private_chats.h"

#include <algorithm>
#include <vector>

#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/queries.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

// `ids` is the result of room_ids on the same store. A room missing from it is refused before its
// deleted and left marks are queried.
expected<bool, StoreError> is_available(const Store& store, const std::vector<std::string>& ids,
                                        std::string_view room) {
  if (std::find(ids.begin(), ids.end(), room) == ids.end()) return false;
  NV_TRY(bool deleted, is_room_deleted(store, room));
  if (deleted) return false;
  NV_TRY(bool left, has_left_room(store, room));
  return !left;
}

// Members are device identities, so only their person part is compared; one matching device is
// enough, and an empty list gives false.
bool has_member_of(const std::vector<std::string>& members, std::string_view person) {
  return std::any_of(members.begin(), members.end(), [&](const std::string& identity) {
    return std::string(proto::person_of(identity)) == person;
  });
}

}  // namespace

expected<bool, StoreError> is_private_chat_between(const Store& store, std::string_view room,
                                                   std::string_view a, std::string_view b) {
  NV_TRY(auto roles, room_roles(store, room));
  // The size test has to come before the indexing of the pair below.
  if (!roles || !roles->is_private() || roles->admins.size() != 2) return false;
  // Exactly the pair: asking about one of the two with themself finds none.
  const auto& pair = roles->admins;
  return (pair[0] == a && pair[1] == b) || (pair[0] == b && pair[1] == a);
}

expected<std::optional<std::string>, StoreError> find_private_chat(const Store& store,
                                                                   std::string_view person) {
  NV_TRY(auto own, own_identity_text(store));
  if (!own) return std::optional<std::string>{};
  const std::string own_person = std::string(proto::person_of(*own));
  NV_TRY(auto ids, room_ids(store));
  // Walking from the back makes the last match in room_ids order win.
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) {
    const std::string& room = *it;
    NV_TRY(bool available, is_available(store, ids, room));
    if (!available) continue;
    NV_TRY(bool between, is_private_chat_between(store, room, own_person, person));
    if (!between) continue;
    NV_TRY(auto members, room_members(store, room));
    if (has_member_of(members, own_person) && has_member_of(members, person)) return room;
  }
  return std::optional<std::string>{};
}

expected<std::optional<std::string>, StoreError> latest_private_start_with(const Store& store,
                                                                           std::string_view own_person,
                                                                           std::string_view person) {
  // The rowid settles equal times: of rowids 4 and 7, both at 100, the room of 7 is taken.
  NV_TRY(auto room,
         store.connection().query_optional<std::string>(
             "SELECT room FROM private_starts WHERE person = ?1 ORDER BY at DESC, rowid DESC LIMIT 1",
             {person}, read_id_row));
  if (!room) return std::optional<std::string>{};
  NV_TRY(auto ids, room_ids(store));
  NV_TRY(bool available, is_available(store, ids, *room));
  if (!available) return std::optional<std::string>{};
  NV_TRY(bool between, is_private_chat_between(store, *room, own_person, person));
  if (!between) return std::optional<std::string>{};
  return room;
}

// Deletes by room alone, whichever person the start was with; a room without a start is no error.
expected<void, StoreError> clear_private_start(Store& store, std::string_view room) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM private_starts WHERE room = ?1", {room}));
  return {};
}

}  // namespace nolvane::core::store
