/*
 * Answers the backup and restore-place commands: a body turns a folder dialog, the core state and
 * the store into JSON or into a failure text. Picking a folder and turning the backup on are
 * separate calls that meet in the locked state: the pick waits in picked_backup_folder until
 * backup_turn_on uses it, and picked_restore_folder plays the same part for the restore commands.
 * A new recovery key is made and kept for sharing under the lock, and is handed to shared_result
 * only after the lock is released. Folder dialogs and the backup pass also run without a lock held
 * here.
 */
#include "app/commands/backup_commands.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "app/backup/backup_jobs.h"
#include "app/commands/backup_places.h"
#include "app/errors/readable.h"
#include "app/rows/account_rows.h"
#include "app/rows/json_writer.h"
#include "app/rows/list_shaping.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/backup/find.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"

namespace nolvane::app::commands {
namespace {

using core::backup::BackupError;

std::string with_cause(std::string_view text, const BackupError& error) {
  return std::string(text) + error.to_string();
}

// read_status, backup_turn_on and back_up_now share this text, so the same failed read is told in
// the same words by all three.
constexpr std::string_view kSettingUnread = "the backup setting could not be read: ";
constexpr std::string_view kFolderUnread = "the backup folder could not be read: ";

// A comparison that fails counts as "not the same disk": its error is dropped and the answer is
// false.
bool same_disk_as_profile(const AppHandle& app, const std::filesystem::path& folder) {
  auto same = core::backup::is_same_disk(folder, app.state.profile());
  return same && *same;
}

// The caller holds the core lock, since the state is read here without taking it. A failed store
// read ends the whole status, while an unreadable Dropbox list only fills dropbox_error and leaves
// the rest of the answer intact.
expected<rows::BackupStatus, std::string> read_status(AppHandle& app, CoreState& state) {
  // Through the reader while the client is lent to a command.
  NV_TRY(const ReadStore read, read_store(state));
  const core::store::Store* const store = &read.get();
  rows::BackupStatus status;
  auto on = core::backup::backup_is_on(*store);
  if (!on) return unexpected(with_cause(kSettingUnread, on.error()));
  status.on = *on;
  // Read even when the backup is off, because the place and folder name further down depend on the
  // setting alone.
  auto chosen = core::backup::backup_folder_setting(*store);
  if (!chosen) return unexpected(with_cause(kFolderUnread, chosen.error()));
  if (status.on) {
    // The setting is the folder the user chose; this is the device's own backup inside it. It can
    // be absent while the backup is on, and then the time and size keep their defaults.
    auto own = core::backup::backup_place(*store);
    if (!own) return unexpected(with_cause(kFolderUnread, own.error()));
    if (*own) {
      status.last_at = core::backup::backup_head_time(**own);
      status.bytes = core::backup::folder_bytes(**own);
    }
    // Asked only while the backup is on, so an earlier failure is not shown beside a backup that
    // is off.
    auto stop = core::backup::last_backup_error(*store);
    if (!stop) return unexpected(with_cause("the recorded backup failure could not be read: ", stop.error()));
    if (*stop) status.stop = rows::BackupStop{(*stop)->reason, (*stop)->at};
  }
  // One listing serves both the list and the place's label.
  auto places = restore_search_places();
  if (places) {
    for (const BackupPlace& place : *places) status.dropbox_folders.push_back({place.kind, place.label});
  } else {
    status.dropbox_error = places.error().to_string();
  }
  if (*chosen) {
    // The path stands as the label unless a Dropbox place with the same path replaces it below.
    status.place = core::backup::path_text(**chosen);
    if (places) {
      for (const BackupPlace& place : *places) {
        if (rows::same_path(place.path, **chosen)) {
          status.place = place.label;
          break;
        }
      }
    }
    status.folder_name = core::backup::path_text(**chosen);
    status.same_disk = status.on && same_disk_as_profile(app, **chosen);
  }
  // Exactly one own device raises the warning: a count of 0 or 2 gives none, and neither does a
  // backup that is on.
  status.warning = !status.on && state.own_device_count == 1;
  return status;
}

// The folder dropboxKind names: none for the picked folder.
expected<std::optional<std::string>, std::string> dropbox_kind_argument(const CommandArgs& args) {
  std::optional<std::string> kind = args.optional_string("dropboxKind");
  // Missing and empty both mean "no kind". The match below is exact, so "Personal" is refused and
  // quoted back.
  if (!kind || kind->empty()) return std::optional<std::string>();
  if (*kind != "personal" && *kind != "business") return unexpected("unknown Dropbox account " + *kind);
  return kind;
}

// The key is stored by now, so it is always answered; a key that could not
// be kept for a later run is told unless it was shared at once.
rows::RecoveryKeyResult shared_result(AppHandle& app, std::optional<std::string> key,
                                      std::optional<std::string> keep_failure) {
  rows::RecoveryKeyResult result{std::move(key), std::nullopt};
  ShareOutcome shared = share_recovery_key(app.state.core(), ShareBy::Command);
  // There is room for one message: a failed share hides a keep failure. When nothing was sent, the
  // keep failure is told, if there was one.
  if (shared.kind == ShareOutcome::Kind::Failed) {
    result.setting_error = std::move(shared.text);
  } else if (shared.kind == ShareOutcome::Kind::Nothing) {
    result.setting_error = std::move(keep_failure);
  }
  return result;
}

rows::RestorePlace picked_place(const std::filesystem::path& folder) {
  return {"picked", core::backup::path_text(folder), backup_places_for_restore(folder)};
}

}  // namespace

// A cancelled dialog is an ordinary null answer here, unlike in the two other pick commands, where
// it is an error.
CommandResult agent_pick_folder_body(AppHandle& app, const CommandArgs&) {
  auto picked = pick_folder(app);
  if (!picked) return command_failure(picked.error());
  if (!*picked) return json::Value();
  const std::string& native = (*picked)->native();
  if (!is_valid_utf8(native)) return command_failure(kNotPlainText);
  return json::Value(native);
}

CommandResult backup_status_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_for_reading(*app.state.core());
  auto status = read_status(app, *lock);
  if (!status) return command_failure(status.error());
  return Reply::written(rows::to_json(*status));
}

// Only remembers the pick; the store is untouched until backup_turn_on. A cancelled or refused
// pick returns before the state changes, so an earlier one stays.
CommandResult backup_pick_folder_body(AppHandle& app, const CommandArgs&) {
  auto picked = pick_folder(app);
  if (!picked) return command_failure(picked.error());
  if (!*picked) return command_failure("no folder was chosen");
  // The place is kept as text: a name that is not UTF-8 would be read back
  // as another folder.
  if (!is_valid_utf8((*picked)->native())) return command_failure(kNotPlainText);
  // Built before the path is moved into the state, and before the lock is taken, as it asks the
  // file system.
  rows::BackupFolderChoice choice{core::backup::path_text(**picked), same_disk_as_profile(app, **picked)};
  CoreLock lock = lock_app_state(*app.state.core());
  lock->picked_backup_folder = std::move(**picked);
  lock->picked_backup_same_disk = choice.same_disk;
  return Reply::written(rows::to_json(choice));
}

CommandResult backup_turn_on_body(AppHandle& app, const CommandArgs& args) {
  auto now = now_unix_ms(app.state.clock());
  if (!now) return command_failure(now.error());
  auto kind = dropbox_kind_argument(args);
  if (!kind) return command_failure(kind.error());
  std::optional<std::string> key;
  std::optional<std::string> keep_failure;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (lock->backup_running) return command_failure(kBackupRunning);
    const std::optional<std::filesystem::path> picked = lock->picked_backup_folder;
    auto store = store_of_state(*lock);
    if (!store) return command_failure(store.error());
    auto on = core::backup::backup_is_on(**store);
    if (!on) return command_failure(with_cause(kSettingUnread, on.error()));
    if (*on) return command_failure("backup is already on; turn it off or make a new recovery key");
    std::filesystem::path folder;
    // A Dropbox kind wins over a waiting pick, which is needed only when no kind is given. Success
    // clears the pick in both cases.
    if (!*kind) {
      if (!picked) return command_failure("choose a folder for the backup first");
      folder = *picked;
    } else {
      // Listed anew, since the folder may have gone after the screen showed it.
      auto places = restore_search_places();
      if (!places) return command_failure(places.error().to_string());
      const auto it = std::find_if(places->begin(), places->end(),
                                   [&](const BackupPlace& p) { return p.kind == **kind; });
      if (it == places->end()) return command_failure("that Dropbox folder is no longer there");
      folder = it->path;
    }
    store = store_of_state(*lock);
    if (!store) return command_failure(store.error());
    auto enabled = core::backup::enable_folder_backup(**store, folder, *now);
    if (!enabled) return command_failure(with_cause("the backup could not be turned on: ", enabled.error()));
    // The backup is already on in the store, so a failure to keep the key is carried along and not
    // returned: an error here would lose the key's text.
    if (enabled->key_setting) {
      if (auto kept = keep_key_to_share(*lock, *enabled->key_setting); !kept) keep_failure = kept.error();
    }
    // Forgets the earlier attempts, so a wait built up by old failures does not delay the new
    // folder's first pass.
    lock->picked_backup_folder.reset();
    lock->picked_backup_same_disk = false;
    lock->last_backup_attempt_at.reset();
    lock->backup_failures = 0;
    lock->reported_backup_error.reset();
    key = std::move(enabled->recovery_key);
  }
  return Reply::written(rows::to_json(shared_result(app, std::move(key), std::move(keep_failure))));
}

// Needs no backup_running check of its own: while a job runs, store_of_state gives the refusal.
CommandResult backup_turn_off_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = store_of_state(*lock);
  if (!store) return command_failure(store.error());
  if (auto off = core::backup::disable_folder_backup(**store); !off) {
    return command_failure(with_cause("the backup could not be turned off: ", off.error()));
  }
  lock->last_backup_attempt_at.reset();
  lock->backup_failures = 0;
  lock->reported_backup_error.reset();
  return json::Value();
}

// The checks run under the lock, but the pass runs after its release. The state may change in
// between, so run_backup checks for a running backup again itself.
CommandResult back_up_now_body(AppHandle& app, const CommandArgs&) {
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (lock->backup_running) return command_failure(kBackupRunning);
    auto store = store_of_state(*lock);
    if (!store) return command_failure(store.error());
    auto on = core::backup::backup_is_on(**store);
    if (!on) return command_failure(with_cause(kSettingUnread, on.error()));
    if (!*on) return command_failure("the backup is off");
  }
  auto now = now_unix_ms(app.state.clock());
  if (!now) return command_failure(now.error());
  if (auto done = run_backup(app.state.core(), *now); !done) return command_failure(done.error());
  return json::Value();
}

// Works with the backup off too, as it does not ask for the setting.
CommandResult backup_new_recovery_key_body(AppHandle& app, const CommandArgs&) {
  std::string key;
  std::optional<std::string> keep_failure;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (lock->backup_running) return command_failure(kBackupRunning);
    auto store = store_of_state(*lock);
    if (!store) return command_failure(store.error());
    auto made = core::backup::make_recovery_key(**store);
    if (!made) return command_failure(with_cause("a new recovery key could not be made: ", made.error()));
    if (auto kept = keep_key_to_share(*lock, made->sealed_setting); !kept) keep_failure = kept.error();
    // The failure count and the reported error stay, unlike in backup_turn_on.
    lock->last_backup_attempt_at.reset();
    key = std::move(made->text);
  }
  return Reply::written(rows::to_json(shared_result(app, std::move(key), std::move(keep_failure))));
}

// The three restore-place commands read no store; the lock guards only the
// pick, so they answer while a job has the store.
CommandResult start_over_check_body(AppHandle& app, const CommandArgs&) {
  std::optional<std::filesystem::path> picked;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    // Copied out so that the search on disk runs without the lock.
    picked = lock->picked_restore_folder;
  }
  auto places = restore_search_places();
  // Answering false here would claim that there is no backup when Dropbox could not be searched.
  if (!places) return command_failure(places.error().to_string());
  bool found = std::any_of(places->begin(), places->end(),
                           [](const BackupPlace& p) { return !core::backup::find_backups(p.path).empty(); });
  if (picked && !core::backup::find_backups(*picked).empty()) found = true;
  return json::Value(found);
}

CommandResult restore_list_body(AppHandle& app, const CommandArgs&) {
  std::optional<std::filesystem::path> picked;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    picked = lock->picked_restore_folder;
  }
  rows::RestorePlaces out;
  if (auto places = restore_search_places(); places) {
    for (const BackupPlace& place : *places) {
      // A place without backups is listed too, with an empty list.
      out.places.push_back({place.id, place.label, backup_places_for_restore(place.path)});
    }
  } else {
    out.dropbox_error = places.error().to_string();
  }
  if (picked) out.picked = picked_place(*picked);
  return Reply::written(rows::to_json(out));
}

CommandResult restore_pick_folder_body(AppHandle& app, const CommandArgs&) {
  auto picked = pick_folder(app);
  if (!picked) return command_failure(picked.error());
  if (!*picked) return command_failure("no folder was chosen");
  // Searches the folder, so it comes before the lock and before the path is moved away.
  rows::RestorePlace place = picked_place(**picked);
  CoreLock lock = lock_app_state(*app.state.core());
  lock->picked_restore_folder = std::move(**picked);
  return Reply::written(rows::to_json(place));
}

}  // namespace nolvane::app::commands
