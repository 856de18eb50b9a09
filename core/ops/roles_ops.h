// Changing a room's roles: the next signed role record, built on the head of
// the room's verified chain and changed by the caller's edit, handed to the
// relay ("setRoles"), and the room read so the store takes it in. A record
// that lost the race against another is rebuilt on the new head once.
//
// One task at a time holds the client for the whole call. Whether this
// account may make the change is left to the chain rules every member checks.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/records/role_record.h"

namespace nolvane::core::net {

// Changes the owner, the admins and the settings of the next record in
// place; applied again to the rebuilt record when the change is retried.
using RoleEdit = std::function<void(records::RoleRecord::Ordinary&)>;

inline constexpr std::string_view kRolesChanged = "the room's roles changed; try again";

// True when the room's stored roles are a private chat's (empty owner);
// false without stored roles.
[[nodiscard]] expected<bool, NetError> room_roles_for_change(RelayClient& client, std::string_view room);

// The next record after the verified head, edited and signed with this
// account's key. Unexpected "room {} holds no signed role record yet; read
// it before changing its roles" / "room {}'s role record number is too
// large"; Refused "a private chat has no owner or admins"; Message "this
// store has no identity yet; make one before connecting"; signing errors
// travel as Store.
[[nodiscard]] expected<records::SignedRoleRecord, NetError> prepare_role_change(RelayClient& client,
                                                                                std::string_view room,
                                                                                const RoleEdit& edit);

// Sends "setRoles"; none when accepted, else the refusal's text (after a
// gone room was settled).
[[nodiscard]] expected<std::optional<std::string>, NetError> set_roles(
    RelayClient& client, std::string_view room, const records::SignedRoleRecord& record);

// prepare_role_change, set_roles and the room step. Refused with exactly
// kRolesChanged: the room step brings the new head in and the record is
// rebuilt and sent once more. Any other refusal, or a second one: Refused
// with its text. An agent's client: Unexpected "an agent key cannot do this";
// a private chat: Refused "a private chat has no owner or admins".
[[nodiscard]] expected<void, NetError> change_room_roles(RelayClient& client, std::string_view room,
                                                         const RoleEdit& edit);

}  // namespace nolvane::core::net
