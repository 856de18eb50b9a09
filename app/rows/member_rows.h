// Two views of a room's roles for the screens: the rights of this device's
// person (`room_rights`, and the check before a rename or a new description)
// and the member list with what this person may do to each member. Both read
// the store only; the caller holds it. Any failure ends the call with its
// text and no partial record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/room_records.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

inline constexpr std::string_view kPassOwnershipFirst = "pass ownership on before you leave";
inline constexpr std::string_view kRolesNotReadYet =
    "this computer has not read this room's roles yet; it can act here once a device in the room has added "
    "it "
    "and it has synced";

// A person's role; nobody owns or administers a private chat, whose two
// people the roles keep among the admins.
RoomRole room_role_of(const core::store::RoomRoles& roles, std::string_view person);

// The five rights fields of a role among `people` people; a deleted, left or
// private room only allows leaving (and not that once deleted or left).
struct Rights {
  bool can_rename = false;
  bool can_add = false;
  bool can_delete = false;
  bool can_leave = false;
  std::optional<std::string> leave_reason;
  bool operator==(const Rights&) const = default;
};
Rights rights_for_role(RoomRole role, std::size_t people, bool deleted, bool left, bool is_private);

// Person id to the number of member identities that are not agents, in the
// byte order of the ids; a person present only through agents counts 0.
std::map<std::string, std::uint64_t> device_counts_by_person(const std::vector<std::string>& members);

[[nodiscard]] expected<RoomRights, std::string> room_roles_row(const core::store::Store& store,
                                                               std::string_view room);

[[nodiscard]] expected<std::vector<MemberView>, std::string> member_rows(const core::store::Store& store,
                                                                         std::string_view room);

// One row per entry of `counts`, in its order. While `locked`, nobody may do
// anything to anyone.
[[nodiscard]] expected<std::vector<MemberView>, std::string> member_row_list(
    const core::store::Store& store, std::string_view room, std::string_view me, RoomRole my_role,
    const core::store::RoomRoles& roles, const std::map<std::string, std::uint64_t>& counts, bool locked);

}  // namespace nolvane::app::rows
