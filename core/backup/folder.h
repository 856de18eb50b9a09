// A device's backup folder: its layout, its sealed head, the state the
// device keeps about it, and the small operations all backup code shares.
//
//   place/"nolvane-backup"/{device part}-{12 hex}/
//     head            12-byte nonce ‖ AES-256-GCM(head JSON, backup key) ‖ tag
//     head.tmp        the head while it is written
//     pieces/NNNNNNNN history snapshots (piece.h), at least 8 digits
//     pieces/NNNNNNNN.tmp  a piece while it is written
//     files/{room}/{name}  copies of kept files, sealed under their own keys
//
// The backup key (recovery_key.h) seals only the head; the head carries the
// content key that the pieces are sealed under, and the account key.
//
// Local settings: "backup.folder" (the place, present while the backup is
// on), "backup.folder_name", "backup.state" (BackupState) and
// "backup.last_error" ({"reason", "at"}); the rows' writers set
// "backup.changed_in_place" and "backup.rows_moved" (store/settings.h). Everything here runs in the
// task that holds the store and the backup folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"
#include "core/backup/disk.h"
#include "core/backup/error.h"
#include "core/backup/folder_head.h"
#include "core/snapshot/record_line.h"
#include "core/store/store.h"
#include "crypto/secret.h"

namespace nolvane::core::backup {

inline constexpr std::string_view kBackupRoot = "nolvane-backup";
inline constexpr std::string_view kFolderSetting = "backup.folder";
inline constexpr std::string_view kFolderNameSetting = "backup.folder_name";
inline constexpr std::string_view kStateSetting = "backup.state";
inline constexpr std::string_view kLastErrorSetting = "backup.last_error";
inline constexpr std::size_t kHeadNonceSize = 12;
inline constexpr std::size_t kHeadOverhead = 28;  // nonce and tag
inline constexpr std::int64_t kFullPieceEveryMs = 86'400'000;

// The device's memory of its backup. Read with every key optional and
// unknown keys ignored; stored with sorted keys.
struct BackupState {
  crypto::SecretBytes content_key;  // 64 lower-case hex characters, as text
  std::uint64_t last_piece = 0;
  std::uint64_t full_piece = 0;   // 0: the next piece must be full
  std::uint64_t full_bytes = 0;   // the whole file size of that full piece
  std::int64_t full_at = 0;       // 0: never
  std::string folder;             // the chosen place as text
  snapshot::SnapshotSince since;  // after the newest piece
  crypto::SecretBytes head_key;   // hex text of the backup key that last sealed the head; empty: none yet
  bool rows_moved = false;        // an increment since the full piece carries moved rows (FolderHead)
};

// The JSON reader's text for a value that is not a state.
[[nodiscard]] expected<BackupState, std::string> backup_state_from_value(const json::Value& value);
json::Value backup_state_to_value(const BackupState& state);

// "backup.state": none when absent; HeadDamaged "the backup state is
// damaged: {cause}"; Store.
[[nodiscard]] expected<std::optional<BackupState>, BackupError> read_backup_state(const store::Store& store);
[[nodiscard]] expected<void, BackupError> store_backup_state(store::Store& store, const BackupState& state);

// A local setting that must be a JSON string: none when absent, Write "the
// {name} setting is not text", Store.
[[nodiscard]] expected<std::optional<std::string>, BackupError> local_setting_text(const store::Store& store,
                                                                                   std::string_view name);
// The chosen place; present exactly while the backup is on.
[[nodiscard]] expected<std::optional<std::filesystem::path>, BackupError> backup_folder_setting(
    const store::Store& store);
// place/"nolvane-backup"/folder name; none when either setting is absent.
[[nodiscard]] expected<std::optional<std::filesystem::path>, BackupError> backup_place(
    const store::Store& store);

struct LastBackupError {
  std::string reason;
  std::int64_t at = 0;
  bool operator==(const LastBackupError&) const = default;
};
// HeadDamaged "the recorded backup error has no reason" / "... has no time".
[[nodiscard]] expected<std::optional<LastBackupError>, BackupError> last_backup_error(
    const store::Store& store);

// The files of a folder tree by their listed sizes, links not followed; an
// unreadable folder counts 0; the sum saturates.
std::uint64_t folder_bytes(const std::filesystem::path& folder);
// An entry's own size as a listing gives it (a link is not followed); none
// when it cannot be read.
std::optional<std::uint64_t> listed_size(const std::filesystem::path& path);
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

std::filesystem::path pieces_folder(const std::filesystem::path& backup_folder);
std::filesystem::path files_folder(const std::filesystem::path& backup_folder);
// n with at least 8 digits, zero-padded.
std::string piece_name(std::uint64_t n);
std::filesystem::path piece_path(const std::filesystem::path& backup_folder, std::uint64_t n);
// An unsigned 64-bit decimal name: an optional "+", then digits only.
std::optional<std::uint64_t> piece_number(std::string_view name);

// 32 bytes from a hex text (either case). HeadDamaged "the {label} is not
// hex" or "the {label} is {n} bytes, not 32".
[[nodiscard]] expected<crypto::SecretBytes, BackupError> hex_key_32(std::string_view text,
                                                                    std::string_view label);
// Write "the system's random source failed: {cause}".
[[nodiscard]] expected<crypto::SecretBytes, BackupError> random_key_32();

// A secret holding text (a hex key) seen as text.
std::string_view secret_text(const crypto::SecretBytes& secret);
// The lower-case hex text of secret bytes, in wiping storage.
crypto::SecretBytes hex_secret(BytesView bytes);
// Whether the path is a regular file / a folder (links followed); an
// unreadable path is neither.
bool is_file(const std::filesystem::path& path);
bool is_dir(const std::filesystem::path& path);

// The last part of a path as text, or "folder"; messages name files and
// folders only by it.
std::string path_text(const std::filesystem::path& path);
// The ASCII letters, digits, "_" and "-" of a text, or "device".
std::string folder_name_slug(std::string_view text);
// The text after the first "/" of person/device; NoIdentity without one.
[[nodiscard]] expected<std::string, BackupError> device_part_of_identity(std::string_view identity);
// 12 lower-case hex characters from 6 random bytes.
[[nodiscard]] expected<std::string, BackupError> new_folder_suffix();

// Seals the head under the backup key with a fresh nonce into "head.tmp",
// forces it to the disk, renames it onto "head" and forces the folder, so
// that a reader finds the old head or the new one and a power loss never
// takes back a head that later steps rely on.
[[nodiscard]] expected<void, BackupError> write_head(BackupDisk& disk, const std::filesystem::path& folder,
                                                     BytesView backup_key, const FolderHead& head);

}  // namespace nolvane::core::backup
