// The places backups go to and come from: this computer's Dropbox folders
// and folders the person picks, the backups found in one place, and the
// restore command's choice turned into the folder to restore from. Only
// file-system reads; none reads a store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/account_rows.h"
#include "app/state.h"
#include "app/support/app_handle.h"
#include "base/expected.h"
#include "core/backup/error.h"
#include "core/backup/find.h"

namespace nolvane::app::commands {

struct BackupPlace {
  std::string id;     // "dropbox:personal" or "dropbox:business"
  std::string label;  // "Dropbox · Personal"
  std::filesystem::path path;
  std::string kind;  // "personal" or "business"
};

// The Dropbox folders the environment's HOME, APPDATA and LOCALAPPDATA lead
// to, in the order found.
[[nodiscard]] expected<std::vector<BackupPlace>, core::backup::BackupError> restore_search_places();

// The backups in a place, their device names shown as labels.
std::vector<rows::BackupEntry> backup_places_for_restore(const std::filesystem::path& place);

// The folder to restore from: place/"nolvane-backup"/name. The name is
// checked first ("that backup was not named correctly" for an empty name,
// "/", "\", "." or two dots in a row), then the place: "picked" is
// picked_restore_folder, anything else a Dropbox place's id.
[[nodiscard]] expected<std::filesystem::path, std::string> check_backup_name(const CoreState& state,
                                                                             std::string_view place,
                                                                             std::string_view folder_name);

// Asks for one folder with the system's dialog and waits for it without
// the state lock: none when the person cancelled. Errors (not yet through
// ui_error): "the folder picker closed unexpectedly", "the chosen folder
// could not be used: {cause}".
[[nodiscard]] expected<std::optional<std::filesystem::path>, std::string> pick_folder(AppHandle& app);

inline constexpr std::string_view kNotPlainText =
    "the chosen folder's name is not plain text; rename it or choose another";

}  // namespace nolvane::app::commands
