/*
 * Builds the two role views of a room from the store: the rights of this device's person, and the
 * member list with the actions open on each member. Both first establish who this person is, then
 * read the room's deleted and left state and its roles; a failed read returns its text at once.
 * room_role_of and rights_for_role hold the rules without touching the store, and a room whose
 * roles are still unknown gets a row or list that offers no action.
 */
#include "app/rows/member_rows.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/errors/readable.h"
#include "app/rows/rooms_rows.h"
#include "app/support/guards.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "proto/identity.h"
#include "proto/role_record.h"

namespace nolvane::app::rows {
namespace {

namespace store = core::store;

expected<bool, std::string> read_deleted(const store::Store& s, std::string_view room) {
  auto deleted = store::is_room_deleted(s, room);
  if (!deleted)
    return unexpected(room_read_failed("whether {} was deleted could not be read", room, deleted.error()));
  return *deleted;
}

expected<bool, std::string> read_left(const store::Store& s, std::string_view room) {
  auto left = store::has_left_room(s, room);
  if (!left) return unexpected(room_read_failed("whether {} was left could not be read", room, left.error()));
  return *left;
}

// Two different outcomes must stay apart: an error means the read failed, while an empty optional
// means the store has no roles for this room yet.
expected<std::optional<store::RoomRoles>, std::string> read_roles(const store::Store& s,
                                                                  std::string_view room) {
  auto roles = store::room_roles(s, room);
  if (!roles) return unexpected(room_read_failed("the roles of {} could not be read", room, roles.error()));
  return std::move(*roles);
}

}  // namespace

RoomRole room_role_of(const store::RoomRoles& roles, std::string_view person) {
  // Has to come before the lookup: the roles list both people of a private chat among the admins,
  // and they must show as plain members.
  if (roles.is_private()) return RoomRole::Member;
  // There is no default case, so a compiler can warn when a new role is added but not mapped here.
  switch (commands::role_of_person(roles, person)) {
    case commands::Role::Owner:
      return RoomRole::Owner;
    case commands::Role::Admin:
      return RoomRole::Admin;
    case commands::Role::Member:
      return RoomRole::Member;
  }
  return RoomRole::Member;
}

Rights rights_for_role(RoomRole role, std::size_t people, bool deleted, bool left, bool is_private) {
  Rights rights;
  // These states win over the role. A private room that is neither deleted nor left gives
  // can_leave alone; a deleted or left one gives nothing, and no reason either.
  if (deleted || left || is_private) {
    rights.can_leave = !deleted && !left;
    return rights;
  }
  rights.can_rename = rights.can_add = role != RoomRole::Member;
  rights.can_delete = role == RoomRole::Owner;
  // An owner with others present must hand the room on first, so two people give the reason and no
  // can_leave. An owner who is alone may simply leave.
  if (role == RoomRole::Owner && people >= 2) {
    rights.leave_reason = std::string(kPassOwnershipFirst);
  } else {
    rights.can_leave = true;
  }
  return rights;
}

std::map<std::string, std::uint64_t> device_counts_by_person(const std::vector<std::string>& members) {
  std::map<std::string, std::uint64_t> counts;
  for (const std::string& identity : members) {
    // The entry is created before the identity is examined, so someone present only through an
    // agent still appears, with 0. One laptop and one agent of the same person count 1. Text that
    // does not parse counts as a device.
    std::uint64_t& count = counts[std::string(proto::person_of(identity))];
    auto parsed = proto::parse_identity(identity);
    if (!parsed || !parsed->is_agent()) ++count;
  }
  return counts;
}

expected<RoomRights, std::string> room_roles_row(const store::Store& s, std::string_view room) {
  NV_TRY(std::string me, commands::require_identity(s));
  NV_TRY(bool deleted, read_deleted(s, room));
  bool left = false;
  // For a deleted room the left state changes nothing in the branch without roles, so that read is
  // skipped; the later one fills it in when roles exist.
  if (!deleted) {
    NV_TRY(left, read_left(s, room));
  }
  NV_TRY(auto roles, read_roles(s, room));
  RoomRights row;
  if (!roles) {
    // The reason about unread roles is given only for a room that is still open to this person.
    if (!deleted && !left) row.leave_reason = std::string(kRolesNotReadYet);
    return row;
  }
  NV_TRY(std::vector<std::string> people, commands::people_of_room(s, room));
  // Read again, both: the room may have changed while the members were read.
  NV_TRY(deleted, read_deleted(s, room));
  NV_TRY(left, read_left(s, room));
  row.role = room_role_of(*roles, me);
  Rights rights = rights_for_role(row.role, people.size(), deleted, left, roles->is_private());
  row.can_rename = rights.can_rename;
  row.can_add = rights.can_add;
  row.can_delete = rights.can_delete;
  row.can_leave = rights.can_leave;
  row.leave_reason = std::move(rights.leave_reason);
  row.agent_ceiling = roles->agent_ceiling;
  row.suspicious_off = roles->suspicious_off;
  row.agent_files = std::string(proto::agent_files_word(roles->agent_files));
  return row;
}

expected<std::vector<MemberView>, std::string> member_rows(const store::Store& s, std::string_view room) {
  NV_TRY(std::string me, commands::require_identity(s));
  NV_TRY(bool deleted, read_deleted(s, room));
  NV_TRY(bool left, read_left(s, room));
  auto members = store::room_members(s, room);
  if (!members)
    return unexpected(room_read_failed("the members of {} could not be read", room, members.error()));
  // The keys of this map are the people of the list, so it decides both the rows and their order.
  const auto counts = device_counts_by_person(*members);
  NV_TRY(auto roles, read_roles(s, room));
  // Without roles the list is still shown, but passed as locked so that no action is offered on
  // guesswork.
  if (!roles) return member_row_list(s, room, me, RoomRole::Member, store::RoomRoles{}, counts, true);
  return member_row_list(s, room, me, room_role_of(*roles, me), *roles, counts, deleted || left);
}

expected<std::vector<MemberView>, std::string> member_row_list(
    const store::Store& s, std::string_view room, std::string_view me, RoomRole my_role,
    const store::RoomRoles& roles, const std::map<std::string, std::uint64_t>& counts, bool locked) {
  std::vector<MemberView> rows;
  rows.reserve(counts.size());
  for (const auto& [person, devices] : counts) {
    // One name that cannot be read ends the whole call; rows already built are discarded.
    NV_TRY(PersonName shown, person_display_name(s, room, person));
    MemberView row;
    row.name = std::move(shown.name);
    row.handle = std::move(shown.nickname);
    row.devices = devices;
    row.role = room_role_of(roles, person);
    row.me = person == me;
    // This person's own row offers no actions, whatever the role; leaving is handled by the rights
    // view instead.
    if (!locked && !row.me) {
      const bool owner = my_role == RoomRole::Owner;
      row.can_make_admin = owner && row.role == RoomRole::Member;
      row.can_unmake_admin = owner && row.role == RoomRole::Admin;
      row.can_pass_ownership = owner && row.role != RoomRole::Owner;
      // An owner may remove anyone else, an admin only plain members: an admin looking at another
      // admin gets false. In a private chat both people count as members, so neither can remove
      // the other.
      row.can_remove = owner || (my_role == RoomRole::Admin && row.role == RoomRole::Member);
    }
    // Set outside the lock check because it reports a state of the room, not something this person
    // may do.
    row.agents_off = !roles.allows_agents_of(person);
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace nolvane::app::rows
