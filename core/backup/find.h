// Finding backups: the backup folders inside a place, the Dropbox desktop
// client's folders on this computer (its "info.json", whose optional
// "personal" and "business" members each carry a "path"), and small
// questions the backup and restore commands share.
//
// Only file-system reads, blocking; any task.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/backup/error.h"
#include "core/store/store.h"

namespace nolvane::core::backup {

struct FoundBackup {
  std::optional<std::uint64_t> at;  // the head's modification time, ms since 1970
  std::string folder_name;
  std::string folder_label;  // the name without a trailing "-" and 12 hex characters
  std::uint64_t bytes = 0;
  bool operator==(const FoundBackup&) const = default;
};

// The folders of place/"nolvane-backup" that hold a "head", sorted by name
// byte by byte; never fails (an unreadable place gives none).
std::vector<FoundBackup> find_backups(const std::filesystem::path& place);

// The label of a backup folder's name.
std::string folder_label(std::string_view folder_name);

enum class DropboxKind { Personal, Business };

struct DropboxFolder {
  DropboxKind kind = DropboxKind::Personal;
  std::filesystem::path path;
  bool operator==(const DropboxFolder&) const = default;
};

// Reads, in this order and each when its base is given, app data/
// "Dropbox"/"info.json", local app data/"Dropbox"/"info.json" and home/
// ".dropbox"/"info.json" (where the Linux client writes it); each gives its
// personal folder before its business one. Dropbox "info.json could not be
// read: {cause}", "... is not JSON: {cause}", "... has no path for {kind}";
// the first fault ends the search.
[[nodiscard]] expected<std::vector<DropboxFolder>, BackupError> find_dropbox_folders(
    const std::optional<std::filesystem::path>& home, const std::optional<std::filesystem::path>& app_data,
    const std::optional<std::filesystem::path>& local_app_data);

// find_dropbox_folders with the folders the environment names: HOME,
// APPDATA and LOCALAPPDATA, each absent when unset (the last two are
// normally unset on Linux).
[[nodiscard]] expected<std::vector<DropboxFolder>, BackupError> find_dropbox_folders_of_environment();

// Whether "backup.folder" is set; the errors of local_setting_text.
[[nodiscard]] expected<bool, BackupError> backup_is_on(const store::Store& store);

std::filesystem::path backup_head_path(const std::filesystem::path& backup_folder);
// When the folder's "head" was last written, ms since 1970; none when it
// cannot be read or lies before 1970.
std::optional<std::int64_t> backup_head_time(const std::filesystem::path& backup_folder);

// Whether two folders lie on one file system (the same st_dev). Read "{name}
// could not be read: {cause}" naming the folder that failed.
[[nodiscard]] expected<bool, BackupError> is_same_disk(const std::filesystem::path& a,
                                                       const std::filesystem::path& b);

}  // namespace nolvane::core::backup
