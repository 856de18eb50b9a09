// The commands about people and their computers: the account's device list
// and removing a device, adding a person to a room, and starting a private
// chat. Each takes the state lock for its whole run, relay waits included,
// connects this device on demand and answers errors through ui_error;
// adding a person and starting a private chat first wait out a client lent
// to a short job (lock_when_idle_within).
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "app/support/command_context.h"
#include "core/net/error.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kOnlyOwnerAndAdminsAdd = "only the room's owner and admins add people";
inline constexpr std::string_view kPrivateChatHoldsTwo = "a private chat holds only its two people";
inline constexpr std::string_view kPrivateChatWithYourself = "you cannot start a private chat with yourself";
inline constexpr std::string_view kPrivateChatNoSharedRoom =
    "you can start a private chat only with someone you share a room with";

// {} → [DeviceView] in the directory's order; sets own_device_count.
CommandResult devices_body(AppHandle& app, const CommandArgs& args);
// {id} → the number of identities the relay removed, then one sync pass
// whose failure is reported, not answered.
CommandResult remove_device_body(AppHandle& app, const CommandArgs& args);
// {room, name} → the number of devices added; `changed` also for 0.
CommandResult add_person_body(AppHandle& app, const CommandArgs& args);
// {room, member} → the private chat's room id, found, resumed or new.
CommandResult start_private_chat_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
