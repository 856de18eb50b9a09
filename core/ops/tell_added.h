// Telling devices just added to a room what they cannot read from before they
// joined: the room's name, roles and description in one "room" message, and
// the members' display-name records in "profile" messages.
//
// Called only after the adding commit is in the room, on the adding device's
// client held for the whole call. Neither step fails: each problem becomes one
// text event on the client's event queue and the step ends.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/net/client.h"

namespace nolvane::core::net {

// So one message never carries a very large room's records at once.
inline constexpr std::size_t kProfileRecordsPerMessage = 400;

// Queues and flushes the "room" message; a room without a stored name sends
// nothing. Roles that cannot be read are left out; a description that cannot
// be read sends nothing.
void tell_added_devices(RelayClient& client, std::string_view room);

// Queues and flushes the room's verified display-name records, with a fresh
// record of this account when none of them is its own and it has a name, in
// messages of at most kProfileRecordsPerMessage records, each flushed before
// the next is built.
void tell_added_devices_names(RelayClient& client, std::string_view room);

}  // namespace nolvane::core::net
