// Private chats as the store knows them: whether a room is one between two
// people, finding this device's private chat with a person, and the starts
// this device made that may not show in the roles or the group yet.
//
// A private chat between A and B is a room whose stored roles have no owner
// and whose pair is exactly {A, B}; asking with A = B finds none. A room is
// available while it is stored and neither marked deleted nor left. Nothing
// here writes except clear_private_start; failures are the database's.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

[[nodiscard]] expected<bool, StoreError> is_private_chat_between(const Store& store, std::string_view room,
                                                                 std::string_view a, std::string_view b);

// The newest available private chat of this device's person with `person`
// whose group holds a device of each; none without an own identity.
[[nodiscard]] expected<std::optional<std::string>, StoreError> find_private_chat(const Store& store,
                                                                                 std::string_view person);

// The room of this device's newest start with `person` while it is still an
// available private chat of the two; an older start is never tried.
[[nodiscard]] expected<std::optional<std::string>, StoreError> latest_private_start_with(
    const Store& store, std::string_view own_person, std::string_view person);

[[nodiscard]] expected<void, StoreError> clear_private_start(Store& store, std::string_view room);

}  // namespace nolvane::core::store
