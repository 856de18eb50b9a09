// This device's identity as its store holds it, for the commands, rows and
// texts of the screens: the one reader of the own identity in the app.
// Reads the store once; the caller has the store to itself.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app {

// The full identity, none before this device has one; a failed read is
// "{what} could not be read: {}", `what` naming it in the caller's words.
[[nodiscard]] expected<std::optional<std::string>, std::string> stored_own_identity(
    const core::store::Store& store, std::string_view what = "this device's identity");

}  // namespace nolvane::app
