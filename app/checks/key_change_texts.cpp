/*
 * Words what accepting a changed account key did, reading the store for names and roles.
 * key_change_summary gets one clause per room from room_line, adds a count of the directory's
 * notes and passes the joined text through error_text_with_names. room_line labels a room through
 * room_name_or_unnamed unless it is a private chat. The first read that fails ends the whole call
 * with its own text, so a caller gets a complete summary or an error.
 */
#include "app/checks/key_change_texts.h"

#include <fmt/format.h>

#include <vector>

#include "app/errors/readable.h"
#include "base/encoding.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"

namespace nolvane::app::checks {

namespace store = core::store;

expected<std::string, std::string> room_name_or_unnamed(const store::Store& store, std::string_view room) {
  auto name = store::room_name(store, room);
  if (!name) {
    return unexpected(fmt::format("the name of {} could not be read: {}", room, name.error().message()));
  }
  // A read that succeeds can still hold no name, and only then does the id stand in. substr stops
  // at the end of a shorter id, so "abc" gives "Unnamed room (abc)".
  if (*name) return std::move(**name);
  return fmt::format("Unnamed room ({})", room.substr(0, 8));
}

std::optional<Bytes> parse_new_key_hex(std::string_view text) { return hex_decode(text); }

std::string to_hex(BytesView bytes) { return hex_encode(bytes); }

namespace {

expected<std::string, std::string> room_line(const store::Store& store, const core::net::RoomOutcome& room,
                                             std::string_view person) {
  auto roles = store::room_roles(store, room.room);
  if (!roles) {
    return unexpected(fmt::format("the roles of a room could not be read: {}", roles.error().message()));
  }
  std::string label;
  // A room with no stored roles counts as an ordinary room and gets its name.
  if (*roles && (*roles)->is_private()) {
    label = "your private chat";
  } else {
    NV_TRY(label, room_name_or_unnamed(store, room.room));
  }
  NV_TRY(const PersonName name, person_display_name(store, room.room, person));
  // A room already up to date is noted by the key change but is no problem.
  std::vector<std::string> problems;
  for (const std::string& note : room.notes) {
    if (note != core::net::kKeyChangeUpToDate) problems.push_back(note);
  }
  // The order decides which text wins: a problem hides any devices added or removed, and an
  // addition hides a removal. A room with "d1" added and the note "refused" is told as a failure.
  if (!problems.empty()) {
    return fmt::format("could not take {} back into {}: {}", name.name, label, fmt::join(problems, "; "));
  }
  if (!room.added.empty()) return fmt::format("{} is back in {}", name.name, label);
  if (!room.removed.empty()) return fmt::format("{}'s old devices were removed from {}", name.name, label);
  return fmt::format("nothing had to change in {}", label);
}

}  // namespace

expected<std::string, std::string> key_change_summary(const store::Store& store,
                                                      const core::net::KeyChangeOutcome& outcome,
                                                      std::string_view person) {
  // Read before the rooms although only the empty case uses it, so an unreadable name fails the
  // call early.
  NV_TRY(const PersonName name, person_display_name(store, std::nullopt, person));
  std::vector<std::string> lines;
  for (const core::net::RoomOutcome& room : outcome.rooms) {
    NV_TRY(std::string line, room_line(store, room, person));
    lines.push_back(std::move(line));
  }
  if (!outcome.notes.empty()) {
    lines.push_back(fmt::format("{} device(s) the directory named did not check out", outcome.notes.size()));
  }
  const std::string summary = lines.empty() ? fmt::format("nothing to change for {}", name.name)
                                            : fmt::format("{}", fmt::join(lines, "; "));
  return error_text_with_names(store, summary);
}

}  // namespace nolvane::app::checks
