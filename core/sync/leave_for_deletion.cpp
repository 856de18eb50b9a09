/*
 * Goes through the rooms listed in the store and asks the relay to take this account out of each.
 * The store decides which rooms are handled and who can own them next; the relay is sent the role
 * change and the leave. Rooms are handled one after another, and the first failure that is not a
 * skip ends the walk.
 */
#include "core/sync/leave_for_deletion.h"

#include <fmt/format.h>

#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/remove_leave.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/sync/sync_pass.h"

namespace nolvane::core::net {

namespace {

// The callers wrap this in a new refusal, whose to_string() adds "the server refused: " itself;
// using text() for a refusal keeps that prefix from appearing twice.
std::string cause_of(const NetError& error) {
  return error.kind() == NetError::Kind::Refused ? error.text() : error.to_string();
}

// Falls back to the room id when no name is stored. A store failure here reaches the caller in
// place of the error being described.
expected<std::string, NetError> shown_name(const store::Store& store, const std::string& room) {
  NV_TRY(std::optional<std::string> name, from_store(store::room_name(store, room)));
  return name ? std::move(*name) : room;
}

}  // namespace

expected<std::vector<std::pair<std::string, std::string>>, NetError> leave_rooms_for_deletion(
    RelayClient& client, const OwnerEditFor& pass_owner) {
  NV_TRY(bool agent, own_identity_is_agent(client));
  NV_TRY_VOID(refuse_for_agent(agent, "delete the account"));
  NV_TRY(store::Store * store, store_of(client, "deleting the account"));
  NV_TRY(const store::OwnIdentity own, require_own_identity(*store));
  // Role holders are persons, not devices, so the device part is cut off: "p/laptop" is compared
  // as "p".
  NV_TRY(const std::string_view person_view, split_identity(own.identity));
  const std::string person(person_view);
  // The report is dropped: only rooms and roles brought up to date count.
  if (auto pass = sync_pass(client); !pass) return unexpected(std::move(pass.error()));

  std::vector<std::pair<std::string, std::string>> skipped;
  // Read after the pass, so rooms it added or marked are seen as they now stand.
  NV_TRY(const std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  for (const std::string& room : rooms) {
    NV_TRY(bool deleted, from_store(store::is_room_deleted(*store, room)));
    NV_TRY(bool left, from_store(store::has_left_room(*store, room)));
    if (deleted || left) continue;
    NV_TRY(const std::optional<records::RoleHolders> holders,
           from_store(store::room_role_holders(*store, room)));
    NV_TRY(const std::optional<store::RoomRoles> roles, from_store(store::room_roles(*store, room)));
    const bool owns = roles && !roles->owner.empty() && holders && holders->owner == person;
    if (owns) {
      NV_TRY(const std::optional<std::string> next,
             from_store(store::room_role_holders_checked(*store, room, person)));
      // With nobody to take over, the room is left without a role change.
      if (next) {
        // Comes before the leave: if it fails, no leave is sent for this room.
        if (auto changed = change_room_roles(client, room, pass_owner(*next)); !changed) {
          NV_TRY(std::string name, shown_name(*store, room));
          return unexpected(NetError::refused(
              fmt::format("the room {} could not be passed on: {}", name, cause_of(changed.error()))));
        }
      }
    }
    auto gone = leave_room_on_relay(client, room);
    if (gone) continue;
    // Both kind and exact text must match; any other wording ends the call.
    if (gone.error().kind() == NetError::Kind::Refused && gone.error().text() == kNotAMember) {
      skipped.emplace_back(room, std::string(kNotAMember));
      continue;
    }
    NV_TRY(std::string name, shown_name(*store, room));
    // Whatever kind the failure had, the caller gets Refused; the cause survives only as text.
    return unexpected(
        NetError::refused(fmt::format("the room {} could not be left: {}", name, cause_of(gone.error()))));
  }
  return skipped;
}

}  // namespace nolvane::core::net
