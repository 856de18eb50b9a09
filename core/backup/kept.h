// Kept files in a backup folder's "files"/{room}/{name}: the sealed bytes
// exactly as they lie among this computer's kept files, each still under
// its own file key, which the history in the pieces carries. Copied in by
// each pass, brought back once after a restore. Also: removing the pieces
// a new full piece made unnecessary, and whether a pass is due at once.
//
// Blocking file work in the task that holds the store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/backup/disk.h"
#include "core/backup/error.h"
#include "core/store/store.h"

namespace nolvane::core::backup {

// Copies each kept file of a live message that the backup lacks, as
// "{name}.tmp" renamed into place; a copy whose size is not the sealed
// length of the file's plain size (cut by a crash) is replaced. Gives the
// number copied. Store (also for a room id that cannot name a folder);
// Write with the system's text.
[[nodiscard]] expected<std::uint64_t, BackupError> copy_kept_files_into_backup(
    const store::Store& store, const std::filesystem::path& backup_folder, BackupDisk& disk = system_disk());

struct KeptFilesReport {
  std::uint64_t brought_back = 0;
  std::vector<std::string> problems;  // in the order of the rows
};

// Brings back each file of a live message that is not here and kept: the
// copy's size is checked before its hash, and a copy that does not match
// is deleted and reported; the others are marked kept at `now`. Store;
// Write with the system's text.
[[nodiscard]] expected<KeptFilesReport, BackupError> bring_back_kept_files(
    store::Store& store, const std::filesystem::path& backup_folder, std::int64_t now);

// Deletes every piece whose name is a number below `limit`; other names
// stay. Write with the system's text.
[[nodiscard]] expected<void, BackupError> remove_pieces_below(const std::filesystem::path& pieces,
                                                              std::uint64_t limit,
                                                              BackupDisk& disk = system_disk());

// Whether a pass should run now whatever the time: false while off (or
// without a key or folder), true without a state, a head sealed under
// another backup key, or no head file. The background loop reads a
// failure as false.
[[nodiscard]] expected<bool, BackupError> backup_health(const store::Store& store);

}  // namespace nolvane::core::backup
