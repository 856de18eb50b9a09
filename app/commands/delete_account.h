// The `delete_account` command: a fresh browser login proves the account,
// every room is passed on where this person owns it and left, the relay
// deletes the account, and this computer's local data is removed and an
// empty store opened, so that it is back at its first start.
//
// The guards run under the state lock, the browser login without it; the
// guards run again under the lock after the login, which is then held to
// the end. `changed` is emitted once, at the end of the local clean-up,
// whether or not the clean-up succeeded. Every error has passed ui_error.
#pragma once

#include <string_view>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kAgentAnsweringNoDeletion =
    "an agent is answering right now; delete your account once it has finished";
inline constexpr std::string_view kAgentSyncing = "an agent is syncing; try again in a moment";
inline constexpr std::string_view kAnotherAccountsLogin =
    "that login is for another account; nothing was deleted";
inline constexpr std::string_view kNotDeletedPrefix = "your account was not deleted: ";
inline constexpr std::string_view kDataNotRemovedPrefix =
    "your account was deleted, but this computer's data could not be removed: ";

inline constexpr std::string_view kStillLinked =
    "this computer still belongs to your account; nothing was cleared";

// `clear_this_computer`: once the relay refused this device as removed from
// the account, its local data (the store and keys) is removed as after an
// account deletion and an empty store opened; the account itself stays.
CommandResult clear_this_computer_body(AppHandle& app, const CommandArgs& args);

// {"skipped":[{"room","reason"}]}: the rooms the relay no longer counted
// this account in, in the order met.
CommandResult delete_account_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
