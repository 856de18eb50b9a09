// The `sync` command: what the background loop does in its sync and
// exchange steps, at once, for this device. Only the steps up to the pass
// fail the command; what comes after reports and the call still succeeds.
#pragma once

#include "app/support/command_context.h"

namespace nolvane::app::commands {

// {} → null. In order: connect, the notification baseline, the store guard,
// the pass under the lock ("sync failed: …", connection_up cleared when the
// connection is gone), the findings, then without the lock the exchange
// (which reports its own failures), the notifications and `changed`.
CommandResult sync_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
