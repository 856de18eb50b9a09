// The commands about account keys: this account's own comparison code, the
// list of other people's key changes this device knows of, and accepting a
// person's new key. The two readers only read the store and never connect.
#pragma once

#include <string_view>

#include "app/support/command_context.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kNotHex = "the new key is not hex";
inline constexpr std::string_view kNoKeyChangeWaiting =
    "no key change is waiting for that key; the notice may be out of date";

// {} → the code as Store::own_key_code gives it.
CommandResult key_code_body(AppHandle& app, const CommandArgs& args);
// {} → [KeyChangeView]: the waiting changes, then the accepted open ones.
CommandResult key_changes_body(AppHandle& app, const CommandArgs& args);
// {newKeyHex} → the summary of what accepting did in each room.
CommandResult accept_key_change_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
