/*
 * Builds the parts of message rows that need some working out. For files, RoomFileStates takes
 * each one through the room's keep states, then the disk or the asks, and turns the result into a
 * row. It keeps what it read in maps that later files and messages of the room reuse, and updates
 * them when it clears a mark. The remaining functions only build text or rows from their
 * arguments.
 */
#include "app/rows/message_rows.h"

#include <fmt/format.h>

#include <filesystem>
#include <limits>
#include <system_error>

#include "app/errors/readable.h"
#include "core/files/keep_times.h"
#include "core/store/kept_files.h"
#include "core/store/store.h"

namespace nolvane::app::rows {
namespace {

namespace store = core::store;

bool ends_with_md(std::string_view name) {
  // Without this check the subtraction below would wrap around for a shorter name. A name that is
  // just ".md" passes.
  if (name.size() < 3) return false;
  const std::string_view end = name.substr(name.size() - 3);
  return end[0] == '.' && (end[1] == 'm' || end[1] == 'M') && (end[2] == 'd' || end[2] == 'D');
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // A subtraction overflows upwards only when `b` is negative, so the sign of `b` tells which
  // limit to return. With the smallest number as `b` and the largest as `a`, the result is the
  // largest number.
  return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::string attachment_kind(std::string_view name, std::string_view mime) {
  // The picture types are tested first, so "plan.md" sent as image/png is a photo. The type is
  // compared exactly, and "IMAGE/PNG" is not one.
  if (mime == "image/png" || mime == "image/gif" || mime == "image/jpeg" || mime == "image/webp")
    return "photo";
  if (ends_with_md(name) || mime == "text/markdown") return "md";
  return "file";
}

FileState gone_file_state(std::optional<std::int64_t> asked_at, std::int64_t now) {
  if (!asked_at) return FileState::Gone;
  // The limit itself is already too old: asked at 1000, the file is Asked until 604800999 and None
  // from 604801000 on.
  return saturating_sub(now, *asked_at) < kAskWaitMs ? FileState::Asked : FileState::None;
}

// Leaves `keep_` unset, which makes the first state_of() read the keep states.
RoomFileStates::RoomFileStates(store::Store& s, std::string_view room)
    : store_(s), repair_(&s), room_(room) {}

RoomFileStates::RoomFileStates(store::Store& s, std::string_view room,
                               std::map<std::string, store::KeepState, std::less<>> keep_states)
    : RoomFileStates(s, &s, room, std::move(keep_states)) {}

RoomFileStates::RoomFileStates(const store::Store& s, store::Store* repair, std::string_view room,
                               std::map<std::string, store::KeepState, std::less<>> keep_states)
    : store_(s), repair_(repair), room_(room), keep_(std::move(keep_states)) {}

expected<FileState, std::string> RoomFileStates::state_of(const store::MessageFile& file, std::int64_t now) {
  if (!keep_) {
    // After a failed read `keep_` stays unset, so a later call tries again.
    auto read = store::room_file_keep_states(store_, room_);
    if (!read)
      return unexpected(fmt::format("where keeping the file {} stands could not be read: {}", file.name,
                                    read.error().message()));
    keep_ = std::move(*read);
  }
  auto found = keep_->find(file.file_ref);
  if (found == keep_->end()) return FileState::Missing;
  if (std::holds_alternative<store::KeepState::Kept>(found->second.value)) {
    auto path = core::files::kept_file_path(store_, room_, file.file_ref);
    std::error_code ec;
    // This form of exists() returns false instead of throwing on an error, so a path that cannot
    // be looked at takes the same way as a missing copy.
    if (path && std::filesystem::exists(*path, ec)) return FileState::Kept;
    // Without a store to write to, the mark and the map entry both stay Kept, and the next row for
    // this file looks at the disk again.
    if (!repair_) return FileState::Missing;
    auto dropped = store::drop_kept_file(*repair_, room_, file.file_ref);
    if (!dropped) return unexpected("the kept mark could not be cleared: " + dropped.error().message());
    // The same file in a later message reads as the store now holds it.
    auto now_held = store::file_keep_state(store_, room_, file.file_ref);
    if (!now_held)
      return unexpected(fmt::format("where keeping the file {} stands could not be read: {}", file.name,
                                    now_held.error().message()));
    // Replaces the entry in place; left as Kept, it would send a later message with the same file
    // back to the disk and to a second clearing. This call still answers Missing, whatever the new
    // state is.
    found->second = std::move(*now_held);
    return FileState::Missing;
  }
  if (std::holds_alternative<store::KeepState::Gone>(found->second.value)) {
    // The asks matter only for files that are gone, so a room without any never runs this query.
    if (!asks_) {
      auto read = store::room_file_asks(store_, room_);
      if (!read)
        return unexpected("where asking your other devices stands could not be read: " +
                          read.error().message());
      asks_ = std::move(*read);
    }
    auto asked = asks_->find(file.file_ref);
    return gone_file_state(asked == asks_->end() ? std::nullopt : std::optional<std::int64_t>(asked->second),
                           now);
  }
  return FileState::Missing;
}

expected<std::vector<MessageFileView>, std::string> RoomFileStates::rows(
    const std::vector<store::MessageFile>& files) {
  std::vector<MessageFileView> rows;
  // Returns before the clock is read, so a message without files cannot fail.
  if (files.empty()) return rows;
  auto now = now_unix_ms(store_.clock());
  if (!now) return unexpected(std::move(now.error()));
  rows.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    const store::MessageFile& file = files[i];
    auto state = state_of(file, *now);
    if (!state) return unexpected(std::move(state.error()));
    // A negative size becomes 0, because the plain cast would turn -1 into 18446744073709551615.
    // The `i` is the file's place in the message.
    rows.push_back(MessageFileView{i, file.name, file.size < 0 ? 0 : static_cast<std::uint64_t>(file.size),
                                   attachment_kind(file.name, file.mime), *state});
  }
  return rows;
}

expected<std::vector<MessageFileView>, std::string> message_file_rows(
    store::Store& s, std::string_view room, const std::vector<store::MessageFile>& files) {
  // The maps live only for this call. For several messages of one room, a single RoomFileStates
  // saves reading them again each time.
  return RoomFileStates(s, room).rows(files);
}

std::string name_change_check_error(std::string_view name, std::string_view reason) {
  return fmt::format("A name change from {} could not be checked: {}", name, reason);
}

MessageView name_note_row(std::uint64_t number, std::string text, std::int64_t at) {
  MessageView row;
  row.id = fmt::format("name-{}", number);
  row.kind = "name";
  row.text = std::move(text);
  row.at = at;
  row.delivery = "sent";
  return row;
}

std::string room_repaired_notice(const std::vector<std::string>& left_out,
                                 const std::map<std::string, std::string>& names) {
  if (left_out.empty()) return "Room repaired";
  std::string joined;
  for (const std::string& identity : left_out) {
    if (!joined.empty()) joined += ", ";
    // Splits at the first slash: the part before it is the key into `names`, and all that follows
    // is shown as the device.
    const std::size_t slash = identity.find('/');
    if (slash == std::string::npos) {
      joined += identity;
      continue;
    }
    auto found = names.find(identity.substr(0, slash));
    joined += found == names.end() ? std::string("unknown person") : found->second;
    joined += "'s ";
    joined += std::string_view(identity).substr(slash + 1);
  }
  // The verb follows the number of identities, not of people, so two devices of one person give
  // "were".
  return fmt::format("Room repaired; {} {} left out", joined, left_out.size() == 1 ? "was" : "were");
}

}  // namespace nolvane::app::rows
