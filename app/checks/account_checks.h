// Small pure checks of the account and linking commands: the login
// provider's name, what a finished login leads to on this computer, an
// e-mail address, and the device-link text drawn as a QR picture. None
// touches the store, the relay or the state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::app::checks {

// Only "google" and "github", exactly; else "unknown login provider: {name}".
[[nodiscard]] expected<void, std::string> login_provider_url(std::string_view provider);

// What a successful login leads to on this computer.
enum class LoginOutcome : std::uint8_t {
  SameDevice = 0,   // already a device of this person, holding the same account key
  NewIdentity = 1,  // no identity yet, but this account's key is here
  Link = 2,         // neither, or a restore or start-over left unfinished
};

// `stored_person` is the text before the first "/" of the stored identity;
// `stored_key` is this store's account public key. A stored person counts
// only with the very key the login answered: after a start over elsewhere
// the relay removed this device and its old key cannot sign in any more.
LoginOutcome login_provider_check(std::optional<std::string_view> stored_person,
                                  std::optional<BytesView> stored_key, std::string_view login_person,
                                  BytesView login_key, bool restore_unfinished, bool start_over_pending);

// A plausible address: trimmed, at most 254 scalar values, no white space,
// one "@" after a non-empty local part, a dot inside the domain.
bool email_check(std::string_view text);

inline constexpr int kQrQuietModules = 4;
inline constexpr int kQrMinPixels = 240;

// The link text as a QR code at level M in the smallest version that holds
// it, as an SVG picture at least 240 px wide with a light border of four
// modules. Fails only for a text too long for any version: "the link code
// could not be drawn as a QR code: {the encoder's reason}".
[[nodiscard]] expected<std::string, std::string> link_qr_svg(std::string_view link);

}  // namespace nolvane::app::checks
