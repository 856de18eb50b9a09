/*
 * Collects data from the store and writes it as people.json and settings.json into the export
 * folder. People are gathered room by room into a map keyed by person id, so someone met in
 * several rooms becomes one entry; the entries are then sorted through pointers and turned into
 * JSON. Settings are split by setting_is_shared: a name that passes goes into the file with its
 * value, and the others are handed back as names alone. A failed read ends either function before
 * its file is written.
 */
#include "core/export/people_settings.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include "base/text.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"

namespace nolvane::core::exporting {
namespace {

struct Person {
  std::optional<std::string> nickname;
  std::optional<std::string> display_name;
  std::vector<std::string> rooms;
};

// An absent text becomes a JSON null, so both name keys are present in each entry.
json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

bool setting_is_shared(std::string_view name) {
  const std::string lower = ascii_lower(name);
  // These words are tested before the allowed prefixes and so win over them: "agent.apiKey" lowers
  // to "agent.apikey", holds "key" and is refused although it begins with "agent.". The match is
  // on any part of the name, not on whole words.
  for (std::string_view word : {"key", "recovery", "secret", "session"}) {
    if (lower.find(word) != std::string::npos) return false;
  }
  if (lower.starts_with("backup.")) return false;
  // Compared with the name as given, not with its lowered copy. The closing dot is part of the
  // prefix, so plain "notify" does not match here and has its own place in kNames.
  for (std::string_view prefix : {"agent.", "profile.", "notify.", "files.keep.room."}) {
    if (name.starts_with(prefix)) return true;
  }
  constexpr std::array<std::string_view, 5> kNames = {"notify", "providers", "neverMention",
                                                      "files.keep.files", "files.keep.photos"};
  return std::ranges::find(kNames, name) != kNames.end();
}

expected<void, ExportError> write_people_json(const store::Store& store, const std::filesystem::path& folder,
                                              const std::vector<std::string>& rooms, const RoomTexts& titles,
                                              std::string_view own_person) {
  std::map<std::string, Person, std::less<>> people;
  for (const std::string& room : rooms) {
    auto members = store::room_members(store, room);
    if (!members) return unexpected(ExportError{"reading the members of a room", members.error().message()});
    const auto title = titles.find(room);
    const std::string room_title = title != titles.end() ? title->second : room;
    for (const std::string& identity : *members) {
      // An identity counts up to its first "/", so "p1/a" and "p1/b" are both person "p1". Without
      // a "/", find gives npos and substr keeps the whole text.
      const std::string_view person = std::string_view(identity).substr(0, identity.find('/'));
      if (person == own_person) continue;
      Person& entry = people[std::string(person)];
      if (!entry.nickname) {
        auto nickname = store::person_nickname(store, person);
        if (!nickname)
          return unexpected(ExportError{"reading a person's nickname", nickname.error().message()});
        entry.nickname = std::move(*nickname);
      }
      // Display names are looked up per room, and the first non-empty one is kept, so the order of
      // `rooms` decides which name a person gets.
      if (!entry.display_name) {
        auto name = store::profile_name_in_room(store, room, person);
        if (!name) return unexpected(ExportError{"reading a person's display name", name.error().message()});
        if (*name && !(*name)->empty()) entry.display_name = std::move(*name);
      }
      // Without this test a person with two identities in one room would list its title twice. Two
      // rooms with the same title also become one item.
      if (std::ranges::find(entry.rooms, room_title) == entry.rooms.end()) entry.rooms.push_back(room_title);
    }
  }
  // The map's order is person-id order; the stable sort keeps it for equal names.
  std::vector<const Person*> order;
  // The pointers lead into the map's own entries, so the map must not change from here on.
  for (const auto& [id, entry] : people) order.push_back(&entry);
  auto sort_text = [](const Person* p) -> std::string_view {
    if (p->display_name) return *p->display_name;
    if (p->nickname) return *p->nickname;
    return {};
  };
  // Texts compare byte by byte, so "Zoe" comes before "adam"; people with no name at all sort
  // first.
  std::ranges::stable_sort(order,
                           [&](const Person* a, const Person* b) { return sort_text(a) < sort_text(b); });
  json::Array list;
  for (const Person* p : order) {
    json::Array shared;
    for (const std::string& room : p->rooms) shared.emplace_back(room);
    json::Value entry = json::Object{};
    entry.set("displayName", text_or_null(p->display_name));
    entry.set("nickname", text_or_null(p->nickname));
    entry.set("rooms", std::move(shared));
    list.push_back(std::move(entry));
  }
  return write_export_json(folder, "people.json", json::Value(std::move(list)));
}

expected<std::vector<std::string>, ExportError> write_settings_json(const store::Store& store,
                                                                    const std::filesystem::path& folder) {
  auto settings = store::settings_with_prefix(store, "");
  if (!settings) return unexpected(ExportError{"reading the settings", settings.error().message()});
  json::Value shared = json::Object{};
  std::vector<std::string> left_out;
  for (auto& [name, value] : *settings) {
    if (setting_is_shared(name)) {
      shared.set(name, std::move(value));
    } else {
      left_out.push_back(name);
    }
  }
  // Sorted here so that the result does not depend on the order in which the store gives the
  // settings.
  std::ranges::sort(left_out);
  NV_TRY_VOID(write_export_json(folder, "settings.json", shared));
  return left_out;
}

}  // namespace nolvane::core::exporting
