// The commands that put this computer into an account and tell the screens
// where it stands: `status`, `back_to_login`, `unlock_keyring`, `set_server`,
// `login` and `signup` (its body is signup.h's).
//
// `status` waits out a backup or an answering run (lock_when_idle);
// `unlock_keyring` holds no lock while its prompt waits; the others take the
// state lock plainly. `login` holds no lock while the
// browser step runs (up to 600 s) and holds it from the classification of
// the answer to its end. Every error text has passed ui_error; tokens never
// reach one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/support/command_context.h"
#include "core/login/provider_login.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kLinkingMessage = "linking this computer to your account…";
inline constexpr std::string_view kSignupWaitingRefusal =
    "a sign-up is already waiting; finish it or restart the app";
inline constexpr std::string_view kLinkingRefusal = "this computer is linking; wait for it to finish";
inline constexpr std::string_view kLinkDeviceRefusal =
    "this computer is already linking; wait for it to finish";
inline constexpr std::string_view kLinkJobRefusal =
    "this computer is already linking or restoring; wait for it to finish";
inline constexpr std::string_view kServerEmpty = "the server address is empty";

// The sign-in pages `login` lets the browser open for the relay at `server`:
// Google's and GitHub's, and the relay's own test provider page
// "{server}/auth/provider/" when the relay is on this computer.
std::vector<std::string> login_pages_for(std::string_view server);

// The provider's sign-in for the relay at `server` in the system browser,
// with login_pages_for's pages and the app's clock; holds no lock.
expected<core::login::LoginOutcome, std::string> browser_login(AppHandle& app, std::string_view server,
                                                               std::string_view provider);

CommandResult status_body(AppHandle& app, const CommandArgs& args);
CommandResult back_to_login_body(AppHandle& app, const CommandArgs& args);
// The person's "Try again" over a locked keyring: the one unlock prompt asked
// for after start-up; the store opens and the page moves on once unlocked.
CommandResult unlock_keyring_body(AppHandle& app, const CommandArgs& args);
CommandResult set_server_body(AppHandle& app, const CommandArgs& args);
CommandResult login_body(AppHandle& app, const CommandArgs& args);
CommandResult signup_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
