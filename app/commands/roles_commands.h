// The role commands of the member list: make_admin, unmake_admin and
// pass_ownership. Each resolves the member by nickname and hands its edit
// (app/commands/role_edits.h) to change_room_roles, which signs the next
// role record, sends it and reads the room; the relay and every member's
// chain checks decide whether this account may make the change.
//
// The state lock, taken once a client lent to a short job is back
// (lock_when_idle_within), is held to the end, relay waits included. `changed` only
// after a success; every error has passed ui_error.
#pragma once

#include "app/support/command_context.h"

namespace nolvane::app::commands {

// {room, member} → null.
CommandResult make_admin_body(AppHandle& app, const CommandArgs& args);
CommandResult unmake_admin_body(AppHandle& app, const CommandArgs& args);
CommandResult pass_ownership_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
