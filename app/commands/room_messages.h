// The timeline of one room for the `messages` command: the stored messages,
// the notes kept about the room (repairs, unreadable entries, name changes
// that could not be checked, agents let go on) and the posts of this
// computer's agents that their posting limit holds back, one list ordered
// by time, then by id bytes.
//
// Each kind of row is read with one query per call, never one per message,
// and the names of authors are looked up once per identity within a call.
// The only store write is message_file_rows' clearing of a kept mark whose
// copy vanished.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/room_records.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::commands {

// The provider word's label (provider_word_label), with " · " and the
// trimmed model when there is a model that is not blank.
std::string provider_label(std::string_view provider, const std::optional<std::string>& model);

// The provider words of an agent's statements: labels sorted by bytes
// without repeats, joined by ", ", with " · outside agent" when one is
// outside ("outside agent" alone without labels); none stated: "provider
// not stated yet".
std::string agent_provider_text(const std::vector<core::store::AgentProviderRow>& stated);

// The rows of `room` read from `store`, held by the caller, with `waiting`
// (the "waiting" rows of this computer's agents) sorted in; the first
// failing read ends the call with its sentence (not yet through ui_error).
[[nodiscard]] expected<std::vector<rows::MessageView>, std::string> room_message_rows(
    core::store::Store& store, std::string_view room, std::vector<rows::MessageView> waiting = {});

// The body of `messages`: the lock, the busy guards, the rows.
CommandResult messages_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
