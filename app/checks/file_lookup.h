// Finding one file of one message for the file commands, the cache key and
// data text of a fetched picture, and the check of a link before the system
// opens it. message_files_for_fetch only reads the store; the rest is pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}

namespace nolvane::app::checks {

// The file at `index` of the message `message` of `room`, or the finished
// text of the first refusal: not in this room, deleted, from a device whose
// account key waits for acceptance (its files are then not read), or no
// file at that index; store failures name what was read.
[[nodiscard]] expected<core::store::MessageFile, std::string> message_files_for_fetch(
    const core::store::Store& store, std::string_view room, std::string_view message, std::uint64_t index);

// "room/message/index", the picture cache's key.
std::string join_with_slashes(std::string_view room, std::string_view message, std::uint64_t index);

// Standard Base64 with padding and no line breaks.
std::string to_base64(BytesView bytes);

// Only web and mail links reach the system; a control character anywhere,
// even one the trim would keep, refuses the link.
bool link_scheme_allowed(std::string_view link);

}  // namespace nolvane::app::checks
