// Texts of the state's failures worded for the screen with this device's
// store, which the caller has to itself (it holds the CoreState lock).
#pragma once

#include <string>

#include "app/state.h"

namespace nolvane::app {

// How a text is worded for the screen: people's ids become their names
// (kNames), or the readable error hook words the whole text (kReadable).
enum class Wording { kNames, kReadable };

// Worded with this device's store while it is open; unchanged while it is
// closed or lent out.
std::string readable_if_open(CoreState& state, std::string text, Wording wording = Wording::kReadable);

}  // namespace nolvane::app
