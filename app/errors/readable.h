// Error texts made readable for a person: the ids of people this device
// knows become their names before the scrubber hides the rest; the name to
// show for a person; and the fixed texts of a failed kept-file fetch.
// Everything here only reads the store, which the caller has to itself
// (it holds the CoreState lock or a store lent out of the state).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"
#include "core/net/error.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app {

// The account part of an identity: the text before its first "/", or all of it.
std::string_view identity_account_end(std::string_view identity);

// Replaces each 32-character lower-case hex run that stands alone (no
// letter, digit or "_" on either side) by the name of the person: this
// account's own name, or the nickname of another known person; runs
// without a name, and failed reads, are left to scrub_error_text, which the
// result has passed. Never fails.
std::string error_text_with_names(const core::store::Store& store, std::string_view text);

struct PersonName {
  std::string name;
  std::optional<std::string> nickname;
  bool operator==(const PersonName&) const = default;
};

// The name to show for a person, in a room or none: for this account its
// name in the room, else its display name; for another person their name in
// the room; then the nickname; then "unknown person". Fails with the first
// store read that fails, in words naming what was read.
[[nodiscard]] expected<PersonName, std::string> person_display_name(const core::store::Store& store,
                                                                    std::optional<std::string_view> room,
                                                                    std::string_view person);

// Ms since 1970 on `clock`; a clock before 1970 fails with
// "the clock is before 1970: second time provided was later than self".
[[nodiscard]] expected<std::int64_t, std::string> now_unix_ms(const Clock& clock = system_clock());

// What the state-touching texts need of the locked CoreState while this
// device's relay client is present: its store, and what the owner does once
// a text is of a relay failure (it clears connection_up when the client
// needs a new connection).
struct OpenDevice {
  const core::store::Store& store;
  std::function<void()> relay_failed;
};

// With the device present: relay_failed called, then error_text_with_names.
// Without it, the text unchanged.
std::string error_text_with_names_if_open(const OpenDevice* device, std::string text);

// The text for a failed kept-file fetch: "the server no longer has it", "the
// file is damaged" and a local file failure as they are; anything else as
// "the file could not be downloaded: {}", made readable as above.
std::string file_fetch_error_text(const OpenDevice* device, const core::net::NetError& error);

}  // namespace nolvane::app
