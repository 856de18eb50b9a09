// What a waiting outbox message carries into the relay's `send` request
// besides its sealed bytes: the references of the files it brings, and
// whether its entry is marked as a room change.
//
// Both read the store (and, for the change mark, the room's MLS group)
// inside the caller's transaction and write nothing; one task at a time, as
// for the Store. `content` is the message's plain content JSON as it waits
// in the outbox, absent for rows that carry none.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::outbox {

using store::Store;
using store::StoreError;

// The file references of the waiting message: without content, the stored
// files of `local_id` in row order; for a post, the refs of its files in the
// post's order; for any other kind, none. A content that does not parse
// fails with "the waiting message {local_id} is damaged: {}", one of a newer
// program with "the waiting message {local_id} needs a newer nolvane".
[[nodiscard]] expected<std::vector<std::string>, StoreError> outbox_content_with_files(
    const Store& store, std::string_view local_id, const std::optional<std::string>& content);

// Whether a waiting `room` message is a room change: true when it names
// another name or description than the room's stored ones (or the room has
// none stored); when it restates them, true only when this identity's person
// is the owner or an admin among the role holders that still have a device in
// the room's group. Every other kind, and no content, gives false. Fails with
// the parse errors above, the store's errors and those of opening the group.
[[nodiscard]] expected<bool, StoreError> recheck_waiting_room_change(
    const Store& store, std::string_view room, std::string_view local_id,
    const std::optional<std::string>& content);

}  // namespace nolvane::core::outbox
