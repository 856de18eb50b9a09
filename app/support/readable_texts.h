// Texts of the state's failures worded for the screen with this device's
// store, which the caller has to itself (it holds the CoreState lock).
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "core/net/error.h"

namespace nolvane::app {

// What the person is told while the relay cannot be reached.
inline constexpr std::string_view kConnectionLost = "connection lost, reconnecting";

// Why a post failed on one of its files.
std::string file_not_sent_text(std::string_view name, std::string_view error);

// How a text is worded for the screen: people's ids become their names
// (kNames), or the readable error hook words the whole text (kReadable).
enum class Wording { kNames, kReadable };

// Worded with this device's store while it is open; unchanged while it is
// closed or lent out.
std::string readable_if_open(CoreState& state, std::string text, Wording wording = Wording::kReadable);

// Whether a failed connect of this device is the relay out of reach, or
// failing, rather than a refusal of this device (close code 4401) or a
// failure of this computer's own (its store): work queued meanwhile waits.
bool relay_out_of_reach(const core::net::NetError& error);

// Why this device's connect failed, as the person is told: kConnectionLost
// for a relay out of reach; "this device could not sign in: …" only when the
// relay refused its sign-in; else the failure's own text. Worded with the
// store while it is open.
std::string connect_failure_text(CoreState& state, const core::net::NetError& error);

}  // namespace nolvane::app
