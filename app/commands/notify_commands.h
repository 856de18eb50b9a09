// The notification commands: whether desktop notifications work, and a
// room's notification level read and set (app/notify/notify_levels.h).
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app {

// In place: whether the last notification shown worked.
CommandResult notifications_available_body(AppHandle& app, const CommandArgs& args);

// {room} → the room's level word. Reads the store only; never repairs.
CommandResult notify_level_body(AppHandle& app, const CommandArgs& args);

// {room, level} → null. Writes the level here first, then on the relay
// (putSetting) while the state lock is held. A value that is not an object
// is replaced by one holding only this room, with one `error` event. When
// the relay fails the command fails, yet the level already counts here.
CommandResult set_notify_level_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app
