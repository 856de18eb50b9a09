// One readable transcript per room of the export, in rooms/{stem}.md: the
// title, the description, the members, then each message with its
// author's name, time and text (or a fixed mark for a message the screens
// do not show in full). Also gives every room the title and file stem the
// file copies and the people list use. Blocking; reads the caller's store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/export/rules.h"
#include "core/store/store.h"

namespace nolvane::core::exporting {

struct ExportRooms {
  std::map<std::string, std::string, std::less<>> titles;  // room id -> title
  std::map<std::string, std::string, std::less<>> stems;   // room id -> file stem
  std::uint64_t rooms = 0;
  std::uint64_t messages = 0;  // every stored message, deleted and hidden ones too
};

// Writes the transcripts of `rooms` in their order into folder/rooms.
// `person` is the exporting person's id, `display_name` their display name.
// The first failure ends the step; `seam` may fail a transcript's write.
[[nodiscard]] expected<ExportRooms, ExportError> write_transcripts(
    const store::Store& store, const std::filesystem::path& folder, std::string_view person,
    const std::vector<std::string>& rooms, const std::optional<std::string>& display_name,
    const WriteSeam& seam = {});

// The name of a person in a room: their display name there (for the
// exporting person `own_name`), else their nickname, else "unknown person".
[[nodiscard]] expected<std::string, ExportError> export_person_name(
    const store::Store& store, std::string_view room, std::string_view person, std::string_view own_person,
    const std::optional<std::string>& own_name);

// "[@label](mention:123)" as "@label" when the label holds no "]";
// everything else as written.
std::string plain_mentions(std::string_view text);

// Picks the stem of a room: export_file_name(title, "room", 60), "-", the
// room id made safe, then "-2", "-3", ... until it differs from every stem
// in `taken` regardless of ASCII case. Adds it to `taken` (lower-cased).
std::string unique_room_stem(std::string_view title, std::string_view room, std::set<std::string>& taken);

}  // namespace nolvane::core::exporting
