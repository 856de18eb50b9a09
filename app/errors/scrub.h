// The scrubber every error text passes before a person sees it: it hides
// the 32-character identifiers of people, devices and agents. Pure and
// stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nolvane::app {

// An identifier is a run of this many lower-case hexadecimal characters.
inline constexpr std::size_t kIdLength = 32;
// 0-9 or a-f.
bool is_lower_hex(char c);

// The words that take an identifier's place.
inline constexpr std::string_view kIdHidden = "(id hidden)";
inline constexpr std::string_view kAnAgent = "an agent";
inline constexpr std::string_view kSomeonesDevice = "one of someone's devices";

// Hides every identifier: a run of exactly 32 lower-case hexadecimal
// characters, not part of a longer such run. An agent identity becomes
// kAnAgent, a device identity kSomeonesDevice, any other identifier
// kIdHidden. A text without identifiers comes back unchanged.
std::string scrub_error_text(std::string_view text);

// Whether a device name (1 to 64 of A-Z, a-z, 0-9, "-", "_", starting with a
// letter or digit, the whole run counted) starts at byte `pos`; the position
// just after it when it does. A run of 65 or more is no device name.
std::optional<std::size_t> name_after_slash_ok(std::string_view text, std::size_t pos);

}  // namespace nolvane::app
