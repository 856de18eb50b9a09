// The two JSON files of the export that are not messages: people.json, the
// people of the person's rooms with nickname, display name and shared rooms
// (no account ids, no keys), and settings.json, the synced settings that
// may be shared. Both through write_export_json. Blocking.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/export/copies.h"
#include "core/export/rules.h"
#include "core/store/store.h"

namespace nolvane::core::exporting {

// Whether a synced setting may leave in settings.json: never when its
// ASCII-lowercased name holds "key", "recovery", "secret" or "session" or
// begins with "backup."; else only the listed names and prefixes, case
// counting.
bool setting_is_shared(std::string_view name);

// people.json in `folder`: one entry per other person of `rooms`, sorted
// stably by display name, else nickname, else "", after person-id order.
[[nodiscard]] expected<void, ExportError> write_people_json(const store::Store& store,
                                                            const std::filesystem::path& folder,
                                                            const std::vector<std::string>& rooms,
                                                            const RoomTexts& titles,
                                                            std::string_view own_person);

// settings.json in `folder`; gives the names left out, in name order.
[[nodiscard]] expected<std::vector<std::string>, ExportError> write_settings_json(
    const store::Store& store, const std::filesystem::path& folder);

}  // namespace nolvane::core::exporting
