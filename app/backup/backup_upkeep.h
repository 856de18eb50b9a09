// The background loop's backup and kept-file steps, each one of its
// LoopSteps (app/loop/background_loop.h).
#pragma once

#include "app/support/app_handle.h"

namespace nolvane::core::backup {
class BackupDisk;
}

namespace nolvane::app {

// The kept files of a restore brought back, and a waiting recovery key shared.
void finish_restore_files(AppHandle& app);
void share_recovery_key(AppHandle& app);
void backup_upkeep(AppHandle& app);
// backup_upkeep with the pass's files written through `disk`.
void backup_upkeep_on(AppHandle& app, core::backup::BackupDisk& disk);
void thinning_upkeep(AppHandle& app);

}  // namespace nolvane::app
