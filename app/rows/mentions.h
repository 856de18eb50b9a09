// The mentions a post from the screens carries, checked against the room:
// a member's nickname, or "agent:" and the id of one of this person's own
// agents in the room. Reads the store only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/records/message.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::rows {

inline constexpr std::string_view kAgentMentionPrefix = "agent:";

// The mentions in the order sent. The first text that cannot be resolved
// ends the call with its text; no partial list comes back.
[[nodiscard]] expected<std::vector<core::records::Mention>, std::string> resolve_mentions(
    const core::store::Store& store, std::string_view room, const std::vector<std::string>& texts);

}  // namespace nolvane::app::rows
