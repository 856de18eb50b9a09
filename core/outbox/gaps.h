// Settling a range of a room's places that this device can no longer read
// (the relay's "away" answer): the range is recorded as a gap, this device's
// own entries waiting for places inside it are settled, reading moves past
// it, and the room is marked to be rejoined unless the relay's state at the
// first kept place is the device's own group state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::outbox {

// The reason given to own messages the room took inside a skipped range.
inline constexpr std::string_view kTakenWhileAway =
    "the room took it while this device was away, but this device never read its place; send it again or "
    "discard it";

// Corrupt "the key change's newcomers could not be read: {}".
store::StoreError newcomers_error(std::string_view failure);
// Corrupt "the key change's list of newcomers in {} is damaged: {}".
store::StoreError newcomers_list_error(std::string_view room, std::string_view failure);

// Records [missed_from, kept_from) of `room` as a gap noticed at `now` and
// settles it (transaction; nothing stays on failure). An own key change
// accepted inside the range is merged; its Welcome is queued when
// kept_from is its place + 1, otherwise its newcomers are returned when it
// carries one (they must be added again). Own messages accepted inside the
// range are marked failed with kTakenWhileAway. Must-rejoin is set unless
// `kept_from_epoch` equals the group's epoch and `kept_from_group`, when
// given, is its group id byte for byte. Invalid "key change {} in room {}
// waits for the room's answer: send the outbox first, then handle the
// absence" before anything is written; Corrupt "the key change at place {}
// in {} has a Welcome but no newcomer recorded; it cannot be added again";
// newcomers_list_error; the rooms' errors unchanged.
[[nodiscard]] expected<std::vector<std::string>, store::StoreError> settle_skipped_range(
    store::Store& store, std::string_view room, std::uint64_t missed_from, std::uint64_t kept_from,
    std::optional<std::uint64_t> kept_from_epoch, const std::optional<Bytes>& kept_from_group,
    std::int64_t now);

}  // namespace nolvane::core::outbox
