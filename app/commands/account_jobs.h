// The account jobs that set this computer up for a waiting login: starting
// the account over and restoring from a backup (linking by code will use
// by code (link_device) as well). Guards and the hand-over run under the state lock, the
// job without it, and the hand-back under it again: a success puts the
// job's connected client in place and ends the waiting login; a failure
// reopens the store as the job left it and keeps the login waiting.
// account_job_running is cleared on every path, a thrown exception
// included. Every error has passed ui_error.
#pragma once

#include <string_view>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kStartOverJobRefusal =
    "this computer is already linking or starting over; wait for it to finish";

CommandResult start_over_body(AppHandle& app, const CommandArgs& args);
CommandResult restore_from_backup_body(AppHandle& app, const CommandArgs& args);
// A failed history leaves this computer linked: it is handed back as a
// success and the command answers with the history's failure.
CommandResult link_device_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
