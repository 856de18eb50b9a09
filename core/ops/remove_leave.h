// Taking devices out of a room: ordering the removal of other members on the
// relay and committing it, and leaving a room for this whole account. Also
// the settling of a refusal that says the room is gone, over the client's
// own store, which the other room operations of this area share.
//
// One task at a time holds the client for the whole call; requests go out
// one by one. Errors are NetErrors; store failures travel inside them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/net/answer.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// The text of a refused answer: its `err`, else its `refused` word; none for
// an accepted answer.
std::optional<std::string> refusal_text(const Answer& answer);

// Marks the room deleted or left in the client's store when `refusal` is a
// gone refusal (accept_gone_refusal); any other text changes nothing.
[[nodiscard]] expected<void, NetError> settle_gone_room(RelayClient& client, std::string_view room,
                                                        std::string_view refusal);

// Orders "removal" of each listed identity that is a member of the room, in
// order, then commits one change removing them and runs the room step. An
// agent's client: Unexpected "an agent key cannot remove anyone from a
// room". A deleted or left room: Refused "this room is no longer synced: its
// owner deleted it, or this device left". No member listed: nothing sent.
// A refused removal settles a gone room, commits the identities already
// ordered (unless the room is gone now; that commit's failure is not
// reported) and fails with Refused "the removal of {} could not be ordered:
// {} (ordered: {}; not ordered: {})". A commit the room refused fails with
// the refusal's text; one that gave way to another member's change does not.
[[nodiscard]] expected<void, NetError> remove_member_on_relay(RelayClient& client, std::string_view room,
                                                              const std::vector<std::string>& identities);

// Sends "leave" and, once accepted, marks the room left. A refusal settles a
// gone room and fails with Refused carrying its text. Agents may leave.
[[nodiscard]] expected<void, NetError> leave_room_on_relay(RelayClient& client, std::string_view room);

}  // namespace nolvane::core::net
