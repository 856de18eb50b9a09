// The room list of the screens: one RoomSummary per room this device's
// store knows, read from the store alone, in the order the sidebar shows.
// Reads only; the caller holds the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/room_records.h"
#include "base/expected.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

// The stored name, or "Unnamed room (" and the id's first 8 characters ")".
std::string shown_room_name(std::string_view room, const std::optional<std::string>& stored);

// Ordinary rooms before private chats; within each, the newest `last` first
// and rooms without messages last; then the name's bytes, then the room id.
// `syncError` is left for the rooms command. The first failing read ends the
// call with its text; no partial list comes back.
[[nodiscard]] expected<std::vector<RoomSummary>, std::string> room_summaries(const core::store::Store& store);

// The order above, for lists the caller made.
void sort_room_summaries(std::vector<RoomSummary>& rows);

// The text of a failed read about `room`: `what` with the room put in, ": ",
// the store's message.
std::string room_read_failed(std::string_view what, std::string_view room,
                             const core::store::StoreError& error);

}  // namespace nolvane::app::rows
