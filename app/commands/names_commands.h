// The name commands: suggest_digits offers the digits of a new nickname
// (in place); the settings screen's own_names reads this person's
// nickname, general display name and name in one room; set_display_name and
// set_room_display_name write the synced settings profile.name and
// profile.rooms, here first and then on the relay (putSetting), and post the
// name now used into the rooms it concerns. A failed putSetting leaves the
// new value stored here; the command still fails.
//
// The state lock is held to the end, relay waits included. own_names reads
// the store only and connects nothing. Every error has passed ui_error.
#pragma once

#include <string_view>

#include "app/support/command_context.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kProfileRoomsSetting = "profile.rooms";
inline constexpr std::string_view kProfileRoomsNotObject =
    "the stored setting profile.rooms is not an object";
inline constexpr std::string_view kNameFirst =
    "set your name first; a room cannot go without a name once it had one";

// In place, no lock: three random digits for a nickname.
CommandResult suggest_digits_body(AppHandle& app, const CommandArgs& args);

// {room?} → OwnNames; an absent name is left out.
CommandResult own_names_body(AppHandle& app, const CommandArgs& args);
// {name} → null. Posts the name into every room without a name of its own.
CommandResult set_display_name_body(AppHandle& app, const CommandArgs& args);
// {room, name?} → null. A null name removes the room's own name, which
// needs a general name to fall back on.
CommandResult set_room_display_name_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
