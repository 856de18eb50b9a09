/*
 * Exports the person's data in two separate spells under the state lock, with the folder dialog
 * between them. The first spell refuses during a backup and copies the computer's label; the
 * second checks again, reads the clock, looks up the store and writes the export. Only the label
 * and the chosen folder cross the unlocked stretch, so no pointer into the state can go stale
 * there.
 */
#include "app/commands/export_command.h"

#include "app/commands/backup_places.h"
#include "app/device.h"
#include "app/errors/readable.h"
#include "app/rows/account_rows.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/export/folder.h"

namespace nolvane::app::commands {

std::string export_error_with_names(const core::store::Store& store,
                                    const core::exporting::ExportError& error) {
  return error_text_with_names(store, error.text());
}

CommandResult export_my_data_body(AppHandle& app, const CommandArgs&) {
  std::string label;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (lock->backup_running) return command_failure(kBackupRunning);
    auto device = this_device_identity(*lock);
    if (!device) return command_failure(device.error());
    label = device_label(*device);
  }
  // No lock while the person chooses: the loop and other commands go on.
  auto picked = pick_folder(app);
  if (!picked) return command_failure(picked.error());
  if (!*picked) return Reply::written(rows::to_json(rows::ExportResult{rows::ExportCancelled{}}));

  CoreLock lock = lock_app_state(*app.state.core());
  // A backup may have started while the dialog was open.
  if (lock->backup_running) return command_failure(kBackupRunning);
  // Read after the dialog, so the folder carries the day of the export itself: 20,520 days of
  // 86,400,000 ms, less 1 ms, gives nolvane-data-2026-03-07.
  auto now = now_unix_ms(app.state.clock());
  if (!now) return command_failure(now.error());
  auto store = store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto done = core::exporting::export_to_folder(**store, **picked, label, *now);
  if (!done) return command_failure(export_error_with_names(**store, done.error()));
  // The export stays on disk; only its name cannot be shown.
  if (!is_valid_utf8(done->folder.native())) return command_failure(export_folder_name_error());

  rows::ExportSummary row{done->folder.native(), done->rooms,         done->messages,
                          done->files_copied,    done->files_missing, {}};
  // Files that could not be copied do not fail the command; they are listed with their reasons.
  for (core::exporting::FailedFile& failed : done->files_failed)
    row.files_failed.push_back({std::move(failed.name), std::move(failed.reason)});
  return Reply::written(rows::to_json(rows::ExportResult{std::move(row)}));
}

}  // namespace nolvane::app::commands
