// Kept copies of room files: where a copy lies, and how long copies stay.
//
//   (kept-files folder)/(room id)/(32 hex: first 16 bytes of SHA-256(ref))
//
// A copy stays sealed exactly as the relay served it, so its SHA-256 is the
// one its message names. Keep times are local settings of this device,
// each a JSON string of the text form ("forever", "365", "90", "30", "7",
// "0"): "files.keep.photos" and "files.keep.files" for the device, and
// "files.keep.room.{room}.photos" / ".files" for a room, absent while the
// room follows the device.
//
// Errors are StoreErrors: the store's own, unchanged, or kind Invalid (a
// room id or keep-time text refused) or Corrupt (a stored value that is not
// a keep time), all shown after "store: ". Run inside the work that holds
// the store; each function runs inside the caller's transaction when there
// is one.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/files/keep_rules.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::files {

// Which keep time applies to a file: photos (a MIME type beginning with
// exactly "image/") or other files, the empty type included.
enum class FileKind { Photo, Other };
FileKind file_kind(std::string_view mime_type);
// True for FileKind::Other.
bool is_other_file(std::string_view mime_type);

// A room id that may name a folder or a settings key: 1 or more of A-Z,
// a-z, 0-9, "-" and "_". Invalid "{room} is not a room id; refusing to keep
// files for it".
[[nodiscard]] expected<void, store::StoreError> check_kept_room_id(std::string_view room);

// The path of a room file's kept copy under the store's kept-files folder.
[[nodiscard]] expected<std::filesystem::path, store::StoreError> kept_file_path(const store::Store& store,
                                                                                std::string_view room,
                                                                                std::string_view file_ref);
// The same under another kept-files folder (a backup's "files").
[[nodiscard]] expected<std::filesystem::path, store::StoreError> kept_file_path_in(
    const std::filesystem::path& folder, std::string_view room, std::string_view file_ref);

// "forever", or 0, 7, 30, 90 or 365 in decimal (a leading "+" and leading
// zeros allowed). Invalid "{text} is not a keep time; it is one of forever,
// 365, 90, 30, 7 or 0 days", naming the text as given.
[[nodiscard]] expected<KeepTime, store::StoreError> parse_keep_time(std::string_view text);
std::string format_keep_time(KeepTime time);

// The keep time stored under a settings key; none when absent. Corrupt
// "the keep time {key} is not stored as text" for a value that is not a
// JSON string, Corrupt with parse_keep_time's text for one that is not a
// keep time.
[[nodiscard]] expected<std::optional<KeepTime>, store::StoreError> read_keep_time(const store::Store& store,
                                                                                  std::string_view key);
// This device's keep time for the kind.
[[nodiscard]] expected<std::optional<KeepTime>, store::StoreError> keep_time_setting(
    const store::Store& store, FileKind kind);
// The room's own keep time for the kind (after the room-id check).
[[nodiscard]] expected<std::optional<KeepTime>, store::StoreError> room_keep_time(const store::Store& store,
                                                                                  std::string_view room,
                                                                                  FileKind kind);
[[nodiscard]] expected<void, store::StoreError> set_keep_time(store::Store& store, FileKind kind,
                                                              KeepTime time);
[[nodiscard]] expected<void, store::StoreError> set_room_keep_time(store::Store& store, std::string_view room,
                                                                   FileKind kind, KeepTime time);
// Removes the room's own keep time, so the room follows the device again.
[[nodiscard]] expected<void, store::StoreError> clear_room_keep_time(store::Store& store,
                                                                     std::string_view room, FileKind kind);

}  // namespace nolvane::core::files
