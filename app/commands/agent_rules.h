// The room's rules for agents, each one setting of the next signed role
// record: set_agents_allowed (a member's agents refused or allowed),
// set_agent_ceiling, set_agent_files and set_suspicious. Each checks its
// argument before the state lock, hands its edit (app/commands/role_edits.h)
// to change_room_roles, and fails behind its own prefix; the relay and the
// members' chain checks decide whether this account may make the change.
//
// The lock is held to the end, relay waits included. `changed` only after a
// success; every error has passed ui_error.
#pragma once

#include "app/support/command_context.h"

namespace nolvane::app::commands {

// {room, member, allowed} → null.
CommandResult set_agents_allowed_body(AppHandle& app, const CommandArgs& args);
// {room, perMinute: 1 to 600 or null} → null.
CommandResult set_agent_ceiling_body(AppHandle& app, const CommandArgs& args);
// {room, rule: "review", "never" or "own"} → null.
CommandResult set_agent_files_body(AppHandle& app, const CommandArgs& args);
// {room, off} → null.
CommandResult set_suspicious_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
