// The agents of a room: the rows the room screen lists (room_agent_rows,
// RoomAgentView) and the commands room_agents, add_agent_to_room and
// remove_agent_from_room.
//
// An agent is a member of the room through its own identities, one per
// computer of its owner that runs it. The rows and room_agents read the
// store only; the other bodies hold the state lock to their answer, and
// emit `changed` after it is released; every error has passed ui_error.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "app/agents/tested_here.h"
#include "app/rows/agent_rows.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::agents {

// One row per agent (person, agent id) among the room's members, sorted by
// name bytes (stable). `published` is the identities the directory lists
// for this device's person; an own agent with one of them missing from the
// room shows missingKeys. Another person's agent may be removed by the
// room's owner and admins. An own agent whose setup is not tested here
// (agent_tested_here with `targets`) is warned "untested" first. The first
// failing read ends the call.
[[nodiscard]] expected<std::vector<rows::RoomAgentView>, std::string> room_agent_rows(
    const core::store::Store& store, std::string_view room, const std::vector<std::string>& published,
    const AgentTargets& targets = {});

// The own agents' runs here into their rows of `room`: runFailed, "{name}
// could not answer: {cause}" with the row's name, wherever the agent is; and
// stillAnsweringAt in the room of the run.
void add_run_notes(std::vector<rows::RoomAgentView>& rows, std::string_view room,
                   const std::map<std::string, AgentRunNote>& notes);

// {room} → RoomAgentView[]; published are the own agents the loop kept
// from the directory (nothing published before its first answer).
CommandResult room_agents_body(AppHandle& app, const CommandArgs& args);
// {room, id} → null: every identity the directory lists for this own agent
// into the room; the agent's provider statement becomes due.
CommandResult add_agent_to_room_body(AppHandle& app, const CommandArgs& args);
// {room, id} → null: the own agent's identities out of the room; with none
// there, the identities of another person's agent with that id when this
// person owns or administers the room. Nothing to remove sends nothing.
CommandResult remove_agent_from_room_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
