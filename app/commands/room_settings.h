// One agent's behaviour in one room next to the room's rules for agents:
// the view the agent settings of a room show (AgentInRoomSettings), the
// warnings it shares with the room's agent rows, and the commands
// agent_room_settings, set_agent_room and set_agent_limit.
//
// The readers run with the state lock held by the caller and only read the
// store. The bodies hold the lock to their answer, relay waits included,
// and emit `changed` after it is released; every error has passed ui_error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/agent_rows.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/agent/record.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::agents {

// The record's entry for the room, or the default entry (reacts mine,
// answers review, files on) when it holds none.
core::agent::AgentRoom agent_room_or_default(const core::agent::AgentRecord* record, std::string_view room);

// The reach sentence (only when `others` is at least 1) and the warnings of
// an own agent with this setup and room entry, in the order private, own,
// anyone or every, tools.
struct AgentWarnings {
  std::optional<std::string> reach;
  std::vector<core::agent::SetupWarning> warnings;
};
AgentWarnings agent_warnings_in_room(const core::agent::AgentSetup& setup, const core::agent::AgentRoom& rule,
                                     std::size_t others);

// The room's rules for agents as sentences: the refusal of `person`'s
// agents, the ceiling, and always last the agents' files rule.
std::vector<std::string> room_limit_sentences(const core::store::RoomRoles& roles, std::string_view person);

// Reads, in this order, the agent's setup, this device's person, the room's
// roles and its people; the first failure is the result.
[[nodiscard]] expected<rows::AgentInRoomSettings, std::string> room_agent_settings(
    const core::store::Store& store, const core::agent::AgentRecord& record, std::string_view room);

// {id, room} → AgentInRoomSettings; never connects.
CommandResult agent_room_settings_body(AppHandle& app, const CommandArgs& args);
// {id, room, reacts, answers, files} → the view after the change.
CommandResult set_agent_room_body(AppHandle& app, const CommandArgs& args);
// {id, perMinute} → null; the relay takes the limit before the record does.
CommandResult set_agent_limit_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
