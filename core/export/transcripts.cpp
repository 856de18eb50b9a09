/*
 * Turns the stored messages of the given rooms into one Markdown text per room and writes each
 * text once it is complete. For each room write_transcripts settles the title and file stem first,
 * then the names, then the message bodies, gathering them as lines that are joined just before the
 * write. The set of taken stems lives for one call, so the order of the rooms decides which of two
 * clashing stems gets a number. A failure returns at once with the step under way, and transcripts
 * written before it stay in the folder.
 */
#include "core/export/transcripts.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::core::exporting {
namespace {

using store::StoreError;

ExportError failed(std::string step, const StoreError& error) { return {std::move(step), error.message()}; }

// std::ranges::all_of is true for an empty range, so emptiness needs its own test; without it
// "[@Ann](mention:)" would pass as a mention.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The body lines of one message, by the first rule that applies.
expected<void, ExportError> add_body(const store::Store& store, const store::StoredMessage& message,
                                     std::vector<std::string>& lines) {
  // The order decides the mark: a message that is both deleted and hidden shows only "(deleted)".
  // Each mark returns before the files are read, so a marked message does not list its file names
  // either.
  if (message.deleted) {
    lines.emplace_back("(deleted)");
    return {};
  }
  if (message.hidden_suspicious) {
    lines.emplace_back("(hidden: looks suspicious)");
    return {};
  }
  auto withheld = store::is_message_hidden(store, message.id);
  if (!withheld) return unexpected(failed("reading the messages", withheld.error()));
  if (*withheld) {
    lines.emplace_back("(withheld until the new key is accepted)");
    return {};
  }
  // An empty text still adds its empty line, so a message holding just a file has a blank line
  // above "[file: ...]".
  lines.push_back(plain_mentions(message.text));
  auto files = store::message_files(store, message.id);
  if (!files) return unexpected(failed("reading the files of a message", files.error()));
  for (const store::MessageFile& file : *files) lines.push_back("[file: " + file.name + "]");
  return {};
}

// Lines joined by line feeds; the last line is always the empty one that
// follows the members or a message, so the text ends with one line feed.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The line feed goes before every line but the first: {"# A", "", "x", ""} becomes "#
    // A\n\nx\n".
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

// Here pos is the first byte not yet copied. In "Hi [@Ann](mention:12)!" open is 3, link 8, digits
// 18 and close 20; "Hi " and "@Ann" are copied, pos becomes 21, and the "!" follows after the
// loop.
std::string plain_mentions(std::string_view text) {
  constexpr std::string_view kOpen = "[@";
  constexpr std::string_view kLink = "](mention:";
  std::string out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) break;
    // Skips the bracket but not the "@", which therefore stays part of the label.
    const std::size_t at = open + 1;
    const std::size_t link = text.find(kLink, at);
    if (link != std::string_view::npos) {
      const std::size_t digits = link + kLink.size();
      const std::size_t close = text.find(')', digits);
      const std::string_view label = text.substr(at, link - at);
      // The link found may belong to a later mention. In "[@a] [@b](mention:1)" the first label
      // would be "@a] [@b"; its "]" rejects it, and the next round finds the real one, giving
      // "[@a] @b".
      if (close != std::string_view::npos && all_digits(text.substr(digits, close - digits)) &&
          label.find(']') == std::string_view::npos) {
        out.append(text.substr(pos, open - pos));
        out.append(label);
        pos = close + 1;
        continue;
      }
    }
    // Copies the text up to and including the rejected "[@", so the next search starts behind it
    // and the loop moves on.
    out.append(text.substr(pos, open + kOpen.size() - pos));
    pos = open + kOpen.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string unique_room_stem(std::string_view title, std::string_view room, std::set<std::string>& taken) {
  const std::string base = export_file_name(title, "room", 60) + "-" + export_safe_chars(room);
  std::string stem = base;
  // Comparing in lower case keeps stems apart on file systems that ignore case. With "plans-r1"
  // taken, a base of "Plans-r1" gives "Plans-r1-2"; each number is added to the base, so suffixes
  // do not pile up.
  for (std::uint64_t n = 2; taken.contains(ascii_lower(stem)); ++n) stem = base + "-" + std::to_string(n);
  taken.insert(ascii_lower(stem));
  return stem;
}

expected<std::string, ExportError> export_person_name(const store::Store& store, std::string_view room,
                                                      std::string_view person, std::string_view own_person,
                                                      const std::optional<std::string>& own_name) {
  std::optional<std::string> display;
  if (person != own_person) {
    auto in_room = store::profile_name_in_room(store, room, person);
    if (!in_room) return unexpected(failed("reading a person's display name", in_room.error()));
    // An empty display name counts as none, so the nickname gets its turn.
    if (*in_room && !(*in_room)->empty()) display = std::move(*in_room);
  } else if (own_name && !own_name->empty()) {
    display = own_name;
  }
  // Read even when a display name was found, so a failing read here ends the call in either case.
  auto nickname = store::person_nickname(store, person);
  if (!nickname) return unexpected(failed("reading a person's nickname", nickname.error()));
  if (display) return std::move(*display);
  if (*nickname) return std::move(**nickname);
  return std::string("unknown person");
}

expected<ExportRooms, ExportError> write_transcripts(const store::Store& store,
                                                     const std::filesystem::path& folder,
                                                     std::string_view person,
                                                     const std::vector<std::string>& rooms,
                                                     const std::optional<std::string>& display_name,
                                                     const WriteSeam& seam) {
  const std::filesystem::path rooms_folder = folder / "rooms";
  std::error_code ec;
  std::filesystem::create_directories(rooms_folder, ec);
  if (ec) return unexpected(ExportError{"creating the rooms folder", ec.message()});

  ExportRooms out;
  std::set<std::string> taken;
  for (const std::string& room : rooms) {
    auto name = store::room_name(store, room);
    if (!name) return unexpected(failed("reading the room names", name.error()));
    // The room id takes the place of a missing or empty name in the heading, the stem and the
    // error texts.
    const std::string title = *name && !(*name)->empty() ? **name : room;
    const std::string stem = unique_room_stem(title, room, taken);
    out.titles[room] = title;
    out.stems[room] = stem;

    auto room_own = store::room_profile_name(store, room);
    if (!room_own) return unexpected(failed("reading your room name", room_own.error()));
    // Chosen once per room and passed to both name lookups below, so the exporting person has the
    // same name among the members and as an author.
    const std::optional<std::string> own_name = *room_own ? *room_own : display_name;

    auto members = store::room_members(store, room);
    if (!members) return unexpected(failed("reading the members of " + title, members.error()));
    // std::unique drops only equal neighbours, so the sort must come first. The order is that of
    // the member entries, not of the names shown.
    std::ranges::sort(*members);
    members->erase(std::unique(members->begin(), members->end()), members->end());

    std::vector<std::string> lines{"# " + title, ""};
    auto description = store::room_description(store, room);
    if (!description) return unexpected(failed("reading the description of " + title, description.error()));
    // The trimmed copy serves only the test; a description that is kept goes out with its white
    // space as stored.
    if (*description && !trim_white_space(**description).empty()) {
      lines.push_back(**description);
      lines.emplace_back();
    }

    std::string names;
    for (const std::string& member : *members) {
      NV_TRY(std::string member_name,
             export_person_name(store, room, proto::person_of(member), person, own_name));
      if (!names.empty()) names += ", ";
      names += member_name;
    }
    lines.push_back(members->empty() ? std::string("Members: none held on this device")
                                     : "Members: " + names);
    lines.emplace_back();

    auto messages = store::room_messages(store, room);
    if (!messages) return unexpected(failed("reading the messages of " + title, messages.error()));
    for (const store::StoredMessage& message : *messages) {
      NV_TRY(std::string author,
             export_person_name(store, room, proto::person_of(message.author), person, own_name));
      lines.push_back("**" + author + "** \u00b7 " + format_export_time(message.sent_at));
      NV_TRY_VOID(add_body(store, message, lines));
      lines.emplace_back();
    }

    // The seam and the error step use this path relative to the export folder. The seam is asked
    // right before the write, so a refusal leaves this room's transcript unwritten.
    const std::string inside = "rooms/" + stem + ".md";
    const std::string step = "writing " + inside;
    if (seam) {
      if (std::optional<std::string> refused = seam(inside)) return unexpected(ExportError{step, *refused});
    }
    if (auto written = write_whole_file(rooms_folder / (stem + ".md"), joined(lines)); !written)
      return unexpected(ExportError{step, written.error()});
    ++out.rooms;
    out.messages += messages->size();
  }
  return out;
}

}  // namespace nolvane::core::exporting
