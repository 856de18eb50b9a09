// Turning the folder backup on and off, and one backup pass.
//
// A pass writes piece n = last + 1: full when there is no full piece, the
// full piece named by the state is missing, the increments since it take
// more than twice its size, or it is 24 hours old, or when rows that must
// keep their place were changed since the last piece
// (store::changed_in_place, whose mark the full piece clears); incremental
// otherwise. From an increment that carries moved rows (store::rows_moved)
// to the next full piece, the head says so (FolderHead::rows_moved).
// Order on the disk, each step forced before the next relies on it: the
// piece under "n.tmp" (forced), renamed to n (folder forced); new kept
// files; the head naming it (forced, renamed, folder forced); then the
// pieces below a new full one removed; the state stored last. A pass cut
// at any point leaves a head that names only whole pieces.
//
// The passes must have the store and the backup folder to themselves; they
// talk to no relay. Every failure is a BackupError; a pass records all but
// Off in "backup.last_error" and removes it when it succeeds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/backup/disk.h"
#include "core/backup/error.h"
#include "core/store/store.h"

namespace nolvane::core::backup {

struct EnabledBackup {
  std::filesystem::path folder;  // place/"nolvane-backup"/folder name
  std::string folder_name;
  // Only when this call made the backup key: the recovery key text to show
  // once, and the sealed "backup.key" setting to send to the relay.
  std::optional<std::string> recovery_key;
  std::optional<Bytes> key_setting;
};

struct BackupPassReport {
  std::optional<std::uint64_t> piece;
  std::uint64_t records = 0;
  std::uint64_t files = 0;  // kept files newly copied
  bool full = false;
  bool operator==(const BackupPassReport&) const = default;
};

// Turns the backup on for `place`. The same place continues its folder
// name, content key and pieces when its folder still holds "head" and
// "pieces"; otherwise the backup starts afresh at piece 1. A damaged
// state, content key, folder name or backup key is refused before anything
// is written, a new backup key included.
[[nodiscard]] expected<EnabledBackup, BackupError> enable_folder_backup(store::Store& store,
                                                                        const std::filesystem::path& place,
                                                                        std::int64_t now,
                                                                        BackupDisk& disk = system_disk());

// One pass; none when there was nothing to do. A pass that succeeds
// removes the store's rows-moved mark (store::mark_rows_moved).
[[nodiscard]] expected<std::optional<BackupPassReport>, BackupError> write_backup(
    store::Store& store, std::int64_t now, BackupDisk& disk = system_disk());

// Removes "backup.folder" and "backup.last_error"; the folder, its name,
// the state and the key stay so that turning on again continues.
[[nodiscard]] expected<void, BackupError> disable_folder_backup(store::Store& store);

// The listed sizes of the pieces numbered above `after` and at most
// `up_to`; saturating; 0 for a folder that cannot be listed.
std::uint64_t incremental_pieces_bytes(const std::filesystem::path& pieces, std::uint64_t after,
                                       std::uint64_t up_to);

}  // namespace nolvane::core::backup
