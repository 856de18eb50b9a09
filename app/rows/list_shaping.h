// Small list operations that turn stored records into what the screens show
// or look up: device labels that stay unambiguous, hexadecimal text, file
// names safe in a folder, path equality, and filters over identities. Pure
// functions; none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "core/store/types.h"

namespace nolvane::app::rows {

// The label of each device name, unless another name of the list has the
// same label: then the full name, so two computers named alike stay apart.
std::vector<std::string> device_rows(const std::vector<std::string>& names);

// Two lower-case hexadecimal digits a byte.
std::string hex_text(BytesView bytes);

// "/", "\" and the control characters U+0000-U+001F and U+007F-U+009F
// become "_"; everything else is kept.
std::string safe_file_name(std::string_view name);

// An outside agent's name as a device name: each space becomes "-".
std::string outside_agent_device_name(std::string_view name);

// Equal component by component, so trailing and doubled separators make no
// difference.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// One flag per file: true for every file that is not a photo.
std::vector<bool> not_photo_flags(const std::vector<core::store::MessageFile>& files);

// Filters over identity texts; each keeps the input order.
// Drops `first` and, when given, `second`.
std::vector<std::string> members_other_than(const std::vector<std::string>& members, std::string_view first,
                                            std::optional<std::string_view> second);
// Identities whose person part is `person`; text that is no identity is dropped.
std::vector<std::string> identities_of_person(const std::vector<std::string>& identities,
                                              std::string_view person);
std::vector<std::string> agents_of_person(const std::vector<std::string>& identities,
                                          std::string_view person);
std::vector<std::string> devices_of_agent(const std::vector<std::string>& identities, std::string_view person,
                                          std::string_view agent);
// Drops the agent identities; devices and text that is no identity stay.
std::vector<std::string> people_only(const std::vector<std::string>& identities);
// The first member identity of that agent of that person.
std::optional<std::string> agent_in_room(const std::vector<std::string>& members, std::string_view person,
                                         std::string_view agent);

}  // namespace nolvane::app::rows
