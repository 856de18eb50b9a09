/*
 * Works out where a kept copy lies and stores keep times as texts in the local settings. A room id
 * passes check_kept_room_id before it becomes a folder name or part of a settings key. The setters
 * store what format_keep_time returns and the readers parse it with parse_keep_time, so those two
 * must change together. A reader reports an absent setting as none and does not fall back from
 * room to device.
 */
#include "core/files/keep_times.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>

#include "base/encoding.h"
#include "base/json.h"
#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "crypto/hash.h"

namespace nolvane::core::files {
namespace {

using store::StoreError;

// The dot stays out because it separates the parts of a settings key and because ".." would lead
// out of the kept-files folder; a slash would add a folder level. Plain comparisons keep the
// answer independent of the locale.
bool is_room_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// These words end the stored keys, so changing one would leave settings already stored under the
// old key unread.
std::string_view kind_word(FileKind kind) { return kind == FileKind::Photo ? "photos" : "files"; }

std::string device_key(FileKind kind) { return fmt::format("files.keep.{}", kind_word(kind)); }

expected<std::string, StoreError> room_key(std::string_view room, FileKind kind) {
  // The id goes into the key only after its check, so no room can reach
  // another room's or the device's key.
  NV_TRY_VOID(check_kept_room_id(room));
  return fmt::format("files.keep.room.{}.{}", room, kind_word(kind));
}

StoreError not_a_keep_time(std::string_view text) {
  return StoreError::invalid(
      fmt::format("{} is not a keep time; it is one of forever, 365, 90, 30, 7 or 0 days", text));
}

}  // namespace

FileKind file_kind(std::string_view mime_type) {
  return is_photo_type(mime_type) ? FileKind::Photo : FileKind::Other;
}

bool is_other_file(std::string_view mime_type) { return file_kind(mime_type) == FileKind::Other; }

expected<void, StoreError> check_kept_room_id(std::string_view room) {
  // std::all_of is true for an empty range, hence the separate test. An empty id would put copies
  // directly into the kept-files folder.
  if (room.empty() || !std::all_of(room.begin(), room.end(), is_room_id_char)) {
    return unexpected(
        StoreError::invalid(fmt::format("{} is not a room id; refusing to keep files for it", room)));
  }
  return {};
}

expected<std::filesystem::path, StoreError> kept_file_path(const store::Store& store, std::string_view room,
                                                           std::string_view file_ref) {
  return kept_file_path_in(store.kept_files_folder(), room, file_ref);
}

expected<std::filesystem::path, StoreError> kept_file_path_in(const std::filesystem::path& folder,
                                                              std::string_view room,
                                                              std::string_view file_ref) {
  NV_TRY_VOID(check_kept_room_id(room));
  // Hashing gives every reference a name of the same length in hex digits, so a slash or a dot in
  // the reference has no effect on the path.
  const Bytes digest = crypto::sha256(to_bytes(file_ref));
  return folder / std::string(room) / hex_encode(BytesView(digest).first(16));
}

expected<KeepTime, StoreError> parse_keep_time(std::string_view text) {
  if (text == "forever") return KeepTime::Forever;
  std::string_view digits = text;
  // Only one "+" is dropped: "++7" then fails at the second one, and "-7" fails at its minus sign.
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return unexpected(not_a_keep_time(text));
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return unexpected(not_a_keep_time(text));
    // Before this step value is at most 2^32 - 1, so ten times that plus a digit fits in 64 bits.
    // The check after each digit keeps this true for a text of any length, while leading zeros
    // leave value at 0.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Read as an unsigned 32-bit number: anything wider is refused, not wrapped.
    if (value > std::numeric_limits<std::uint32_t>::max()) return unexpected(not_a_keep_time(text));
  }
  // Chosen by number, not by spelling, so "+7" and "007" both give Days7.
  switch (value) {
    case 0:
      return KeepTime::Days0;
    case 7:
      return KeepTime::Days7;
    case 30:
      return KeepTime::Days30;
    case 90:
      return KeepTime::Days90;
    case 365:
      return KeepTime::Days365;
    default:
      return unexpected(not_a_keep_time(text));
  }
}

std::string format_keep_time(KeepTime time) {
  switch (time) {
    case KeepTime::Forever:
      return "forever";
    case KeepTime::Days365:
      return "365";
    case KeepTime::Days90:
      return "90";
    case KeepTime::Days30:
      return "30";
    case KeepTime::Days7:
      return "7";
    case KeepTime::Days0:
      return "0";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so
  // compilers can warn when a new KeepTime lacks a case.
  return "forever";
}

expected<std::optional<KeepTime>, StoreError> read_keep_time(const store::Store& store,
                                                             std::string_view key) {
  NV_TRY(std::optional<json::Value> value, store::local_setting(store, key));
  if (!value) return std::optional<KeepTime>();
  const std::string* text = value->if_string();
  if (text == nullptr) {
    return unexpected(StoreError::corrupt(fmt::format("the keep time {} is not stored as text", key)));
  }
  // Accepts the same spellings as typed text, so a stored "007" reads as Days7.
  auto time = parse_keep_time(*text);
  // What was stored is damaged, whatever a typed text would have been.
  if (!time) return unexpected(StoreError::corrupt(time.error().detail()));
  return std::optional<KeepTime>(*time);
}

expected<std::optional<KeepTime>, StoreError> keep_time_setting(const store::Store& store, FileKind kind) {
  return read_keep_time(store, device_key(kind));
}

expected<std::optional<KeepTime>, StoreError> room_keep_time(const store::Store& store, std::string_view room,
                                                             FileKind kind) {
  NV_TRY(std::string key, room_key(room, kind));
  return read_keep_time(store, key);
}

expected<void, StoreError> set_keep_time(store::Store& store, FileKind kind, KeepTime time) {
  return store::put_local_setting(store, device_key(kind), json::Value(format_keep_time(time)));
}

expected<void, StoreError> set_room_keep_time(store::Store& store, std::string_view room, FileKind kind,
                                              KeepTime time) {
  NV_TRY(std::string key, room_key(room, kind));
  return store::put_local_setting(store, key, json::Value(format_keep_time(time)));
}

expected<void, StoreError> clear_room_keep_time(store::Store& store, std::string_view room, FileKind kind) {
  NV_TRY(std::string key, room_key(room, kind));
  // Removing the key differs from storing Days0: with no room rule file_is_wanted uses the
  // computer's, while a stored Days0 would override it.
  return store::remove_local_setting(store, key);
}

}  // namespace nolvane::core::files
