// The body of the `signup` command: completes the sign-up a login left
// waiting, making this computer the new account's first device. And the
// reading of an invitation code out of a pasted link.
//
// signup_this_computer takes the state lock after its two name checks, then
// lends this device's client out (busy set) for the HTTP sign-up and every
// relay request, with the lock let go while the relay answers: neither the
// background loop nor another command gets at the half-made device meanwhile
// (a second sign-up is refused as busy), and the page's reads go on. It
// blocks its thread; call it from the task pool. Every error text
// has passed ui_error; tokens never reach one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/app_handle.h"
#include "base/expected.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kNicknameRuleText =
    "the nickname must be 2-24 lower-case letters, digits, '-' or '_', starting with a letter, then a dot "
    "and three digits";
inline constexpr std::string_view kNoSignupWaiting = "no sign-up is waiting; log in with a provider first";
inline constexpr std::string_view kAlreadySetUp =
    "this computer is already set up for an account; log in with it instead";
// The single-use key packages a new device starts with.
inline constexpr std::uint64_t kFirstKeyPackages = 5;

// The code inside a pasted invitation: the trimmed text without its
// trailing "/"s, after the last "/join/" when it holds one.
std::string join_code_from_text(std::string_view text);

// Registers the waiting sign-up with the relay under `nickname`, then makes
// and publishes this device, connects, publishes its first key packages and
// saves the display name; emits `changed` once done. `invitation` may be a
// code or a link; one that yields an empty code counts as none. Answers
// what the person should hear once signed up: that the invitation was not
// used and why, or nothing.
[[nodiscard]] expected<std::optional<std::string>, std::string> signup_this_computer(
    AppHandle& app, std::string_view display_name, std::string_view nickname,
    const std::optional<std::string>& invitation);

}  // namespace nolvane::app::commands
