// The commands that make a room, change its name and description, and end
// a membership: create_room, rename_room, set_room_description, delete_room,
// leave_room and remove_member.
//
// Each trims and checks its arguments before the state lock (create_room
// only the empty name: its name rule is a store refusal met after the
// connection), then takes the lock once a client lent to a short job is
// back (lock_when_idle_within), holds it through every relay wait, and emits
// `changed` only on success. Every error
// has passed ui_error; a failure met after the work that must not be undone
// (the first flush of a new room, the flush of a queued rename) is reported
// through report_error instead, and the command succeeds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/records/role_record.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kRoomEmpty = "the room is empty";
inline constexpr std::string_view kRoomNameEmpty = "the room name is empty";
inline constexpr std::string_view kRenameNameEmpty = "the room's name is empty";
inline constexpr std::string_view kOnlyRolesRename = "only the room's owner and admins rename it";
inline constexpr std::string_view kOnlyRolesDescribe =
    "only the room's owner and admins change its description";
inline constexpr std::string_view kNoNameYet =
    "this room has no name yet, so its description cannot be set; try again in a moment";

// The first record of a new room's role chain: n 0, no prev, `person` as
// owner and signer, no admins and the default settings.
core::records::RoleRecord opening_role_record(std::string room, std::string person, std::int64_t at);

// The description as it is sent: trimmed, each CRLF made one LF; none when
// nothing is left. A rule it breaks is "invalid message: description: …".
[[nodiscard]] expected<std::optional<std::string>, std::string> description_argument(std::string_view text);

// Of the room's member identities, those of `person` (devices and agents),
// in byte order.
std::vector<std::string> identities_of_person(std::vector<std::string> members, std::string_view person);

CommandResult create_room_body(AppHandle& app, const CommandArgs& args);
CommandResult rename_room_body(AppHandle& app, const CommandArgs& args);
CommandResult set_room_description_body(AppHandle& app, const CommandArgs& args);
CommandResult delete_room_body(AppHandle& app, const CommandArgs& args);
CommandResult leave_room_body(AppHandle& app, const CommandArgs& args);
CommandResult remove_member_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
