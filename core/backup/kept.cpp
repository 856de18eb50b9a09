/*
 * Moves sealed kept files between this computer and the backup folder, clears out old pieces and
 * tells whether a pass is due. Both copying directions walk the store's message file rows and
 * derive the two paths from room and file reference, so the rows decide what is copied, not the
 * folder listing. A pass copies files in once its piece has its name, and removes older pieces
 * only after the head names the new full one. Files brought back are checked against their row
 * before they are marked kept.
 */
#include "core/backup/kept.h"

#include <system_error>

#include "base/encoding.h"
#include "core/backup/folder.h"
#include "core/backup/recovery_key.h"
#include "core/files/keep_times.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/ops/room_files.h"
#include "core/store/kept_files.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

// A negative size counts as 0; cast directly, -1 would become 18446744073709551615.
std::uint64_t plain_size(std::int64_t size) { return size < 0 ? 0 : static_cast<std::uint64_t>(size); }

expected<void, BackupError> make_parent(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected(BackupError::write(ec.message()));
  return {};
}

// The size of a file, or none when it cannot be read.
std::optional<std::uint64_t> size_of(const fs::path& path) {
  // With an error code file_size does not throw but returns the largest value on failure, so the
  // code has to be checked before the size is used.
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  return size;
}

}  // namespace

// Stops at the first failure. Copies already renamed into place stay, and the next call skips them
// by their size.
expected<std::uint64_t, BackupError> copy_kept_files_into_backup(const store::Store& store,
                                                                 const fs::path& backup_folder,
                                                                 BackupDisk& disk) {
  auto rows = store::all_message_files(store);
  if (!rows) return unexpected(BackupError::store(std::move(rows.error())));
  std::uint64_t copied = 0;
  for (const store::MessageFileState& row : *rows) {
    if (row.deleted || !std::holds_alternative<store::KeepState::Kept>(row.keep.value)) continue;
    auto kept = files::kept_file_path(store, row.room, row.file_ref);
    if (!kept) return unexpected(BackupError::store(std::move(kept.error())));
    // A row can be marked kept while its file is missing here; that is passed over and does not
    // fail the pass.
    if (!is_file(*kept)) continue;
    auto copy = files::kept_file_path_in(files_folder(backup_folder), row.room, row.file_ref);
    if (!copy) return unexpected(BackupError::store(std::move(copy.error())));
    // A copy of the right size is taken as whole; one cut by a crash is not.
    if (size_of(*copy) == files::sealed_length(plain_size(row.size))) continue;
    NV_TRY_VOID(make_parent(*copy));
    // The temporary name lies beside the final one, so the rename stays within one folder, and a
    // copy that fails leaves the final name as it was.
    const fs::path temp = files::join_file_name(*copy, ".tmp");
    if (auto c = disk.copy(*kept, temp); !c) return unexpected(BackupError::write(std::move(c.error())));
    if (auto r = disk.rename(temp, *copy); !r) return unexpected(BackupError::write(std::move(r.error())));
    ++copied;
  }
  return copied;
}

// A missing or wrong copy becomes a line in the report and the loop goes on, while a store or
// write failure ends the call without a report. Files marked before that stay kept, so a repeated
// call skips those still here.
expected<KeptFilesReport, BackupError> bring_back_kept_files(store::Store& store,
                                                             const fs::path& backup_folder,
                                                             std::int64_t now) {
  auto rows = store::all_message_files(store);
  if (!rows) return unexpected(BackupError::store(std::move(rows.error())));
  KeptFilesReport report;
  for (const store::MessageFileState& row : *rows) {
    if (row.deleted) continue;
    auto kept = files::kept_file_path(store, row.room, row.file_ref);
    if (!kept) return unexpected(BackupError::store(std::move(kept.error())));
    // Both conditions are needed: a kept mark without its file, or a file without the mark, is
    // fetched again from the backup.
    if (std::holds_alternative<store::KeepState::Kept>(row.keep.value) && is_file(*kept)) continue;
    auto source = files::kept_file_path_in(files_folder(backup_folder), row.room, row.file_ref);
    if (!source) return unexpected(BackupError::store(std::move(source.error())));
    if (!is_file(*source)) {
      report.problems.push_back("the file " + row.name + " in " + row.room + " is not in the backup");
      continue;
    }
    NV_TRY_VOID(make_parent(*kept));
    std::error_code ec;
    // A file may already lie here without a kept mark; without overwrite_existing it would make
    // the copy fail.
    fs::copy_file(*source, *kept, fs::copy_options::overwrite_existing, ec);
    if (ec) return unexpected(BackupError::write(ec.message()));
    // The size first: a cut copy is refused without reading it.
    bool matches = size_of(*kept) == files::sealed_length(plain_size(row.size));
    if (matches) {
      auto digest = files::hash_file(*kept);
      // The hash is taken over the sealed bytes, so no file key is needed. A file that cannot be
      // hashed counts as not matching.
      matches = digest && hex_encode(*digest) == row.sha256;
    }
    if (!matches) {
      // The copy was made straight onto the kept path, so a refused one has to be taken away
      // again.
      files::remove_file_if_present(*kept);
      report.problems.push_back("the file " + row.name + " in " + row.room +
                                " does not match what its message names; it was not kept");
      continue;
    }
    if (auto marked = store::mark_file_kept(store, row.room, row.file_ref, now, net::kept_copy_reader(store));
        !marked) {
      return unexpected(BackupError::store(std::move(marked.error())));
    }
    ++report.brought_back;
  }
  return report;
}

expected<void, BackupError> remove_pieces_below(const fs::path& pieces, std::uint64_t limit,
                                                BackupDisk& disk) {
  std::error_code ec;
  fs::directory_iterator it(pieces, ec);
  if (ec) return unexpected(BackupError::write(ec.message()));
  // Names are collected first and deleted afterwards, because whether a running directory iterator
  // notices removals is unspecified.
  std::vector<fs::path> doomed;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return unexpected(BackupError::write(ec.message()));
    // The limit itself stays: with limit 5, pieces 3 and 4 go and 5 remains. A limit of 0 removes
    // nothing.
    const auto n = piece_number(path_text(it->path()));
    if (n && *n < limit) doomed.push_back(it->path());
  }
  for (const fs::path& path : doomed) {
    if (auto r = disk.remove(path); !r) return unexpected(BackupError::write(std::move(r.error())));
  }
  return {};
}

expected<bool, BackupError> backup_health(const store::Store& store) {
  // The folder setting comes first, so that a damaged key is no error while the backup is off.
  NV_TRY(auto on, local_setting_text(store, kFolderSetting));
  if (!on) return false;
  NV_TRY(auto key, read_backup_key(store));
  if (!key) return false;
  NV_TRY(auto folder, backup_place(store));
  if (!folder) return false;
  NV_TRY(auto state, read_backup_state(store));
  if (!state) return true;
  // The state holds the hex of the key that sealed the last head. After make_recovery_key the
  // stored key differs from it, and the head needs sealing again.
  if (!(state->head_key == hex_secret(key->view()))) return true;
  return !is_file(*folder / "head");
}

}  // namespace nolvane::core::backup
