// Leaving every room before the account is deleted: one sync pass, then each
// room this account still holds is passed on when it owns it and left.
//
// Holds the client for the whole call and blocks, one request at a time.
// What was passed on or left before a failure stays so.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/roles_ops.h"

namespace nolvane::core::net {

// The refusal of a room the relay no longer counts this account in.
inline constexpr std::string_view kNotAMember = "not a member of this room";

// The role edit that makes `next_owner` the owner and this person an admin.
using OwnerEditFor = std::function<RoleEdit(const std::string& next_owner)>;

// An agent's client: Unexpected "an agent key cannot delete the account".
// Then the sync pass (its failure ends the call before any room is touched)
// and, in creation order, each room not deleted or left: when this person
// is its current owner (a private chat has none) and another person can
// take it, the roles change with `pass_owner`; then "leave". A leave refused
// with exactly kNotAMember is listed as (room id, refusal) and skipped.
// Failures: Refused "the room {name} could not be passed on: {cause}" /
// "the room {name} could not be left: {cause}", the name being the stored
// one or the room id, the cause a refusal's own text or the failure's
// whole text; store failures as they come.
[[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, NetError> leave_rooms_for_deletion(
    RelayClient& client, const OwnerEditFor& pass_owner);

}  // namespace nolvane::core::net
