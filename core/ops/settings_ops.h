// Synced settings and display names on the relay: writing one setting here
// and on the relay ("putSetting"), setting the account's display name and
// telling the rooms that use it, and telling one room this person's name
// there through a signed profile message in the outbox.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

// Writes the setting locally, then sends its sealed form. A failed request
// keeps the local value (a later write sends it). The answer's `version`
// must be a whole JSON number from 0 to 2^63-1, else Unexpected
// "putSetting answered without a version". The settings place moves to it
// only when it is the place's next version: a later one means another
// device's setting lies between, which the next settings read brings.
[[nodiscard]] expected<void, NetError> put_setting(RelayClient& client, std::string_view name,
                                                   const json::Value& value);
// The sending half of put_setting, for a setting the store sealed earlier
// (a recovery key stored while offline).
[[nodiscard]] expected<void, NetError> send_sealed_setting(RelayClient& client, std::string_view name,
                                                           BytesView sealed);

// This account's name for the room: the room's own (even an empty one)
// from profile.rooms, else profile.name; none when neither is set.
[[nodiscard]] expected<std::optional<std::string>, store::StoreError> display_name_for_room(
    const store::Store& store, std::string_view room);

// Checks the name (Store Refused with the display-name rule's text; nothing
// written), stores it trimmed as profile.name through put_setting, then
// tells every room without a name of its own that is not gone, in the order
// the rooms were made. A room's own name that cannot be read ends the call
// there.
[[nodiscard]] expected<void, NetError> publish_display_name(RelayClient& client, std::string_view name);

// Queues this person's signed display-name record for the room as a profile
// message and flushes the room. Never fails: each problem becomes one text
// event on the client's queue; no name at all, or a deleted or left room,
// sends nothing.
void send_room_display_name(RelayClient& client, std::string_view room);

}  // namespace nolvane::core::net
