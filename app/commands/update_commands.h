// The update commands: whether a newer version is offered, and its install
// with the restart into it (the work is app/updates/).
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "app/updates/update_install.h"

namespace nolvane::app {

// The check_update command: {"current"} or with the offered version.
CommandResult check_update_body(AppHandle& app, const CommandArgs& args);

// The agent check under the lock (before any request), the key, the check,
// the install and the restart; no lock is held after the agent check. Every
// error has passed ui_error.
CommandResult install_update_with(AppHandle& app, const UpdateInstall& install);
// The install_update command over this build's key and the running program.
CommandResult install_update_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app
