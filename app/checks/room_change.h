// Telling a room's members its new name or description: one room message
// of kind "room" carrying both, queued and then sent with the room's flush.
//
// Runs with the state lock held by the caller, through the relay waits.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"

namespace nolvane::app::checks {

// Queues a room message with a new id, `name` and `description` (no roles),
// then flushes and confirms the room. Success once the message is queued:
// it then goes out with the room's next flush whatever happens here, so a
// failed flush is reported through report_error as "the change of {room} is
// queued and goes out with the next sync: {cause}" and not returned, and a
// person never makes the change twice. Errors: the clock's text, or the
// store's text when the message could not be queued.
[[nodiscard]] expected<void, std::string> tell_room_change(core::net::RelayClient& client,
                                                           std::string_view room,
                                                           std::optional<std::string> description,
                                                           std::string name);

}  // namespace nolvane::app::checks
