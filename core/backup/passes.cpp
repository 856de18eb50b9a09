#include "core/backup/passes.h"

#include <limits>
#include <system_error>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/backup/folder.h"
#include "core/backup/kept.h"
#include "core/backup/piece.h"
#include "core/backup/recovery_key.h"
#include "core/files/paths.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/settings.h"

namespace nolvane::core::backup {

namespace fs = std::filesystem;

namespace {

expected<BackupState, BackupError> fresh_state(const std::string& place) {
  NV_TRY(crypto::SecretBytes key, random_key_32());
  BackupState state;
  state.content_key = hex_secret(key.view());
  state.folder = place;
  return state;
}

// The device part of this device's identity; NoIdentity without one.
expected<std::string, BackupError> own_device_part(const store::Store& store) {
  auto identity = store::own_identity_text(store);
  if (!identity) return unexpected(BackupError::store(std::move(identity.error())));
  if (!*identity) return unexpected(BackupError::no_identity());
  return device_part_of_identity(**identity);
}

expected<void, BackupError> seal_head(const store::Store& store, BackupDisk& disk, const fs::path& folder,
                                      BytesView backup_key, const std::string& device,
                                      const BackupState& state, std::uint64_t last, std::uint64_t full,
                                      bool rows_moved, std::int64_t now) {
  auto pair = store::account_key_pair(store);
  if (!pair) return unexpected(BackupError::store(std::move(pair.error())));
  FolderHead head;
  head.account_key = hex_secret(pair->view());
  head.device_name = device;
  head.content_key = state.content_key.copy();
  head.last_piece = static_cast<std::int64_t>(last);
  head.full_piece = static_cast<std::int64_t>(full);
  head.at = now < 0 ? 0 : static_cast<std::uint64_t>(now);
  head.rows_moved = rows_moved;
  return write_head(disk, folder, backup_key, head);
}

expected<void, BackupError> put_text(store::Store& store, std::string_view name, const std::string& text) {
  if (auto put = store::put_local_setting(store, name, json::Value(text)); !put) {
    return unexpected(BackupError::store(std::move(put.error())));
  }
  return {};
}

expected<void, BackupError> remove_setting(store::Store& store, std::string_view name) {
  if (auto removed = store::remove_local_setting(store, name); !removed) {
    return unexpected(BackupError::store(std::move(removed.error())));
  }
  return {};
}

std::int64_t minus_saturating(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(a, b, &out)) {
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

bool full_is_due(const BackupState& state, const fs::path& folder, bool changed, std::int64_t now) {
  if (state.full_piece == 0) return true;
  // An increment carries only rows added or moved since the last piece:
  // rows changed where they stand reach a restore through a full piece alone.
  if (changed) return true;
  // A full piece the state names but the folder lacks (a pass cut after it
  // removed the older pieces, before the state named the new full one):
  // an increment on top of it would restore nothing whole.
  if (!is_file(piece_path(folder, state.full_piece))) return true;
  if (incremental_pieces_bytes(pieces_folder(folder), state.full_piece, state.last_piece) >
      add_saturating(state.full_bytes, state.full_bytes)) {
    return true;
  }
  return state.full_at > 0 && minus_saturating(now, state.full_at) >= kFullPieceEveryMs;
}

expected<std::optional<BackupPassReport>, BackupError> one_pass(store::Store& store, std::int64_t now,
                                                                BackupDisk& disk) {
  NV_TRY(auto place, local_setting_text(store, kFolderSetting));
  NV_TRY(auto name, local_setting_text(store, kFolderNameSetting));
  if (!place || !name) return unexpected(BackupError::off());
  NV_TRY(auto backup_key, read_backup_key(store));
  if (!backup_key) return unexpected(BackupError::off());
  NV_TRY(auto stored, read_backup_state(store));
  if (!stored) {
    return unexpected(BackupError::write("this device's backup state is missing; turn the backup on again"));
  }
  BackupState state = std::move(*stored);
  NV_TRY(crypto::SecretBytes content_key, hex_key_32(secret_text(state.content_key), "content key"));
  const fs::path folder = fs::path(*place) / kBackupRoot / *name;
  if (!is_dir(folder))
    return unexpected(BackupError::write("the backup folder " + path_text(folder) + " is gone"));
  const fs::path pieces = pieces_folder(folder);
  if (!is_dir(pieces)) {
    return unexpected(
        BackupError::write("the pieces folder of the backup folder " + path_text(folder) + " is gone"));
  }

  auto changed = store::changed_in_place(store);
  if (!changed) return unexpected(BackupError::store(std::move(changed.error())));
  const bool full = full_is_due(state, folder, *changed, now);
  auto moved = store::rows_moved(store);
  if (!moved) return unexpected(BackupError::store(std::move(moved.error())));
  const std::uint64_t n = state.last_piece + 1;
  const fs::path temp = pieces / (piece_name(n) + ".tmp");
  auto sink = disk.create(temp);
  if (!sink) return unexpected(BackupError::write(std::move(sink.error())));
  NV_TRY(PieceWritten written, write_piece(store, std::move(*sink), content_key.view(),
                                           full ? snapshot::SnapshotSince{} : state.since));
  const bool piece = written.records > 0;
  if (piece) {
    // On the disk before it has a name a head can point at.
    if (auto s = disk.sync_file(temp); !s) return unexpected(BackupError::write(std::move(s.error())));
  }
  disk.reached(PassStep::PieceSealed);
  if (piece) {
    if (auto r = disk.rename(temp, piece_path(folder, n)); !r) {
      return unexpected(BackupError::write(std::move(r.error())));
    }
    if (auto s = disk.sync_folder(pieces); !s) return unexpected(BackupError::write(std::move(s.error())));
  } else {
    (void)disk.remove(temp);
  }
  disk.reached(PassStep::PieceNamed);

  NV_TRY(std::uint64_t copied, copy_kept_files_into_backup(store, folder, disk));
  disk.reached(PassStep::FilesCopied);

  crypto::SecretBytes key_hex = hex_secret(backup_key->view());
  const bool stale = !(key_hex == state.head_key) || !is_file(folder / "head");
  if (!piece && !stale) {
    if (copied == 0) return std::optional<BackupPassReport>();
    return std::optional<BackupPassReport>(BackupPassReport{std::nullopt, 0, copied, false});
  }

  // A full piece holds each row once; an increment with moved rows marks
  // the head until the next full piece, so that an older nolvane, which
  // would keep the first version of each, refuses the backup as a whole.
  const bool rows_moved = piece ? !full && (state.rows_moved || *moved) : state.rows_moved;
  NV_TRY(std::string device, own_device_part(store));
  NV_TRY_VOID(seal_head(store, disk, folder, backup_key->view(), device, state, piece ? n : state.last_piece,
                        piece && full ? n : state.full_piece, rows_moved, now));
  disk.reached(PassStep::HeadWritten);

  if (piece && full) {
    NV_TRY_VOID(remove_pieces_below(pieces, n, disk));
    state.full_bytes = written.file_bytes;
    state.full_at = now;
  }
  disk.reached(PassStep::OldPiecesRemoved);
  if (piece) {
    state.last_piece = n;
    if (full) state.full_piece = n;
    state.since = std::move(written.since);
  }
  state.head_key = std::move(key_hex);
  state.rows_moved = rows_moved;
  {
    auto tx = store::Transaction::begin(store.connection());
    if (!tx) return unexpected(BackupError::store(std::move(tx.error())));
    NV_TRY_VOID(store_backup_state(store, state));
    // The full piece holds every row as it is now; the mark is spent.
    if (piece && full) NV_TRY_VOID(remove_setting(store, store::kChangedInPlaceSetting));
    if (auto done = tx->commit(); !done) return unexpected(BackupError::store(std::move(done.error())));
  }
  disk.reached(PassStep::StateStored);
  return std::optional<BackupPassReport>(BackupPassReport{
      piece ? std::optional<std::uint64_t>(n) : std::nullopt, written.records, copied, full});
}

}  // namespace

expected<EnabledBackup, BackupError> enable_folder_backup(store::Store& store, const fs::path& place,
                                                          std::int64_t now, BackupDisk& disk) {
  NV_TRY(std::string device, own_device_part(store));
  auto account = store::account_public_key(store);
  if (!account) return unexpected(BackupError::store(std::move(account.error())));
  if (!*account) return unexpected(BackupError::no_account_key());

  // Everything is read and checked before the first write, so that bad
  // input leaves no new backup key whose recovery key was never shown.
  NV_TRY(auto backup_key, read_backup_key(store));
  const std::string place_text = utf8_lossy(place.native());
  NV_TRY(auto stored, read_backup_state(store));
  bool kept = stored && stored->folder == place_text;
  BackupState state;
  if (kept) {
    state = std::move(*stored);
  } else {
    NV_TRY(state, fresh_state(place_text));
  }
  NV_TRY(auto old_name, local_setting_text(store, kFolderNameSetting));
  std::string name;
  if (kept && old_name && !old_name->empty()) {
    name = *old_name;
  } else {
    NV_TRY(std::string suffix, new_folder_suffix());
    name = folder_name_slug(device) + "-" + suffix;
  }
  const fs::path folder = place / kBackupRoot / name;
  bool leftovers = false;
  if (kept && !(is_file(folder / "head") && is_dir(pieces_folder(folder)))) {
    // Pieces already there are not read: their content key may be another.
    NV_TRY(state, fresh_state(place_text));
    leftovers = is_dir(pieces_folder(folder));
  } else if (kept) {
    // A continued backup keeps its content key: a damaged one would go into the head.
    NV_TRY_VOID(hex_key_32(secret_text(state.content_key), "content key"));
  }

  EnabledBackup enabled;
  if (!backup_key) {
    const RecoveryKey recovery = new_recovery_key_bytes();
    const crypto::SecretBytes made = backup_key_from_recovery(recovery);
    NV_TRY(Bytes sealed, store_backup_key(store, made.view()));
    enabled.recovery_key = format_recovery_key(recovery);
    enabled.key_setting = std::move(sealed);
    NV_TRY(backup_key, read_backup_key(store));
    if (!backup_key) return unexpected(BackupError::off());
  }
  // Without their head nobody can open the pieces left there, and a restore,
  // which reads every piece from the full one on, would take them for the
  // new backup's own.
  if (leftovers)
    NV_TRY_VOID(remove_pieces_below(pieces_folder(folder), std::numeric_limits<std::uint64_t>::max(), disk));
  for (const fs::path& sub : {pieces_folder(folder), files_folder(folder)}) {
    std::error_code ec;
    fs::create_directories(sub, ec);
    if (ec) return unexpected(BackupError::write(ec.message()));
  }
  state.head_key = hex_secret(backup_key->view());
  NV_TRY_VOID(seal_head(store, disk, folder, backup_key->view(), device, state, state.last_piece,
                        state.full_piece, state.rows_moved, now));
  NV_TRY_VOID(put_text(store, kFolderSetting, place_text));
  NV_TRY_VOID(put_text(store, kFolderNameSetting, name));
  NV_TRY_VOID(store_backup_state(store, state));
  NV_TRY_VOID(remove_setting(store, kLastErrorSetting));
  enabled.folder = folder;
  enabled.folder_name = name;
  return enabled;
}

expected<std::optional<BackupPassReport>, BackupError> write_backup(store::Store& store, std::int64_t now,
                                                                    BackupDisk& disk) {
  auto pass = one_pass(store, now, disk);
  if (pass) {
    NV_TRY_VOID(remove_setting(store, kLastErrorSetting));
    // The pass had the store to itself: every moved row is past its position.
    NV_TRY_VOID(remove_setting(store, store::kRowsMovedSetting));
    return pass;
  }
  if (pass.error().kind() == BackupError::Kind::Off) return pass;
  json::Value record;
  record.set("reason", pass.error().to_string());
  record.set("at", now);
  // The pass's own failure is what the caller needs; a failure to record it is not.
  (void)store::put_local_setting(store, kLastErrorSetting, record);
  return pass;
}

expected<void, BackupError> disable_folder_backup(store::Store& store) {
  NV_TRY_VOID(remove_setting(store, kFolderSetting));
  return remove_setting(store, kLastErrorSetting);
}

std::uint64_t incremental_pieces_bytes(const fs::path& pieces, std::uint64_t after, std::uint64_t up_to) {
  std::error_code ec;
  fs::directory_iterator it(pieces, ec);
  if (ec) return 0;
  std::uint64_t sum = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto n = piece_number(path_text(it->path()));
    if (!n || *n <= after || *n > up_to) continue;
    if (const auto size = listed_size(it->path())) sum = add_saturating(sum, *size);
  }
  return sum;
}

}  // namespace nolvane::core::backup
