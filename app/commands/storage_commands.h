// The storage screen's commands: the storage report, the preview of what a
// change of keep times would remove, and setting keep times with the
// thinning that follows. Local only: none connects to the relay. Each takes
// the state lock itself and fails at once with the guard's text while the
// store is lent out. Every error has passed ui_error.
#pragma once

#include <vector>

#include "app/rows/account_rows.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "core/store/types.h"

namespace nolvane::app {

// Adds each agent's text bytes per room to that room's `text` (the first
// row of the room) and sets its `total` again; rooms without a row are
// dropped.
void storage_report_total(std::vector<rows::RoomKeep>& rooms,
                          const std::vector<std::vector<core::store::RoomTextBytes>>& agents);

}  // namespace nolvane::app

namespace nolvane::app::commands {

// Holds the lock while it reads the stores; measures the folders after.
CommandResult storage_report_body(AppHandle& app, const CommandArgs& args);
// Reads its keep-time arguments before the lock; changes nothing.
CommandResult storage_plan_body(AppHandle& app, const CommandArgs& args);
// Writes the keep times under the lock, then thins all rooms without it.
CommandResult apply_keep_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
