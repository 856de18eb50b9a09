// The texts of the key-change commands: a room's name in a text, the new
// key in hex both ways, and the one-line summary of what accepting a
// changed account key did in each room. Only reads the store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/ops/key_change.h"

namespace nolvane::core::store {
class Store;
}

namespace nolvane::app::checks {

// The stored name, else "Unnamed room ({first 8 characters of the id})".
[[nodiscard]] expected<std::string, std::string> room_name_or_unnamed(const core::store::Store& store,
                                                                      std::string_view room);

// Hex of either case, two characters a byte; odd length or any other
// character gives none. The empty text is the empty key.
std::optional<Bytes> parse_new_key_hex(std::string_view text);

// Two lower-case characters a byte.
std::string to_hex(BytesView bytes);

// One line per room outcome (a private chat is "your private chat"), then
// the count of directory notes when there are any, joined by "; " and made
// readable with people's names. A failed read ends it with its text.
[[nodiscard]] expected<std::string, std::string> key_change_summary(
    const core::store::Store& store, const core::net::KeyChangeOutcome& outcome, std::string_view person);

}  // namespace nolvane::app::checks
