// The backup screen's commands and the agent setup's folder chooser. Each
// takes the state lock itself; while a backup job has the store they fail
// at once with its text (backup_pick_folder only waits for the lock). The
// state changes only after the steps that can fail. Every error has passed
// ui_error.
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::commands {

CommandResult agent_pick_folder_body(AppHandle& app, const CommandArgs& args);
CommandResult backup_status_body(AppHandle& app, const CommandArgs& args);
CommandResult backup_pick_folder_body(AppHandle& app, const CommandArgs& args);
// Holds the lock while it sets the backup up, then shares a new key.
CommandResult backup_turn_on_body(AppHandle& app, const CommandArgs& args);
CommandResult backup_turn_off_body(AppHandle& app, const CommandArgs& args);
// Runs the pass without the lock.
CommandResult back_up_now_body(AppHandle& app, const CommandArgs& args);
CommandResult backup_new_recovery_key_body(AppHandle& app, const CommandArgs& args);

// The restore screen's places: Dropbox folders and the picked folder.
CommandResult start_over_check_body(AppHandle& app, const CommandArgs& args);
CommandResult restore_list_body(AppHandle& app, const CommandArgs& args);
CommandResult restore_pick_folder_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
