// Rooms as rows: listing, names, marks of leaving and deletion, removals, forgetting an unopened
// start, and membership answered from the room's stored MLS group.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

[[nodiscard]] expected<std::vector<std::string>, StoreError> room_ids(const Store& store);

// The name of each listed room that has one, in one read (room_name of each).
[[nodiscard]] expected<std::map<std::string, std::string, std::less<>>, StoreError> room_names(
    const Store& store, const std::vector<std::string>& rooms);

[[nodiscard]] expected<std::optional<std::string>, StoreError> room_name(const Store& store,
                                                                         std::string_view room);

[[nodiscard]] expected<bool, StoreError> room_confirmed(const Store& store, std::string_view room);

// Confirms a room that this device was added to by another device of its
// own person when the room's roles name that person as owner: no stranger
// pulled it in, so it does not wait for a third person's message. Nothing
// changes otherwise; the row and its added_by stay.
[[nodiscard]] expected<void, StoreError> confirm_own_room(Store& store, std::string_view room);

[[nodiscard]] expected<bool, StoreError> is_room_deleted(const Store& store, std::string_view room);

[[nodiscard]] expected<bool, StoreError> has_left_room(const Store& store, std::string_view room);

// Why a message of this device fails when its room goes away before it is sent.
inline constexpr std::string_view kRoomDeletedReason = "this room was deleted by its owner";
inline constexpr std::string_view kRoomLeftReason = "removed from this room";

// What the store holds about one room: whether it is listed, and each mark
// that ends or holds back what this device does in it.
struct RoomState {
  bool listed = false;          // a row of rooms
  bool deleted = false;         // its owner deleted it
  bool left = false;            // this device left it or was removed
  bool must_rejoin = false;     // to be joined again first
  bool repair_waiting = false;  // waits for a repair's Welcome

  // Deleted or left: nothing is sent into the room any more.
  bool gone() const { return deleted || left; }
  // Nothing is sent or confirmed until the room is joined again or repaired.
  bool held_back() const { return must_rejoin || repair_waiting; }
  // Listed, not gone and not held back: this device can commit to it now.
  bool open() const { return listed && !gone() && !held_back(); }
  // kRoomDeletedReason or kRoomLeftReason for a gone room, else nothing.
  std::optional<std::string> gone_reason() const;

  bool operator==(const RoomState&) const = default;
};

// Reads the room's state; a room that is not listed reads with every mark
// the store holds for it. A listed room that is not gone and has no read
// position fails as must_rejoin does.
[[nodiscard]] expected<RoomState, StoreError> room_state(const Store& store, std::string_view room);

// Marks the room deleted, or left, at `at`, and fails the messages still
// waiting in its outbox with kRoomDeletedReason, or kRoomLeftReason: nothing
// sends them any more, so they would otherwise wait for ever.
[[nodiscard]] expected<void, StoreError> mark_room_deleted(Store& store, std::string_view room,
                                                           std::int64_t at);

[[nodiscard]] expected<void, StoreError> mark_room_left(Store& store, std::string_view room, std::int64_t at);

[[nodiscard]] expected<void, StoreError> unmark_room_left(Store& store, std::string_view room);

[[nodiscard]] expected<void, StoreError> set_room_removals(Store& store, std::string_view room,
                                                           const std::vector<std::string>& identities);

[[nodiscard]] expected<bool, StoreError> is_removed_from_room(const Store& store, std::string_view room,
                                                              std::string_view identity);

// Forgets a room started here and never used (transaction); Refused when
// it holds history.
[[nodiscard]] expected<void, StoreError> drop_unopened_room(Store& store, std::string_view room);

[[nodiscard]] expected<std::vector<std::string>, StoreError> room_members(const Store& store,
                                                                          std::string_view room);

[[nodiscard]] expected<bool, StoreError> is_room_member(const Store& store, std::string_view room,
                                                        std::string_view identity);

// Whether a member of the room's stored group (blank leaves passed over)
// carries `identity` in its credential; false when the room is not listed or
// its group is not stored.
[[nodiscard]] expected<bool, StoreError> holds_room_leaf(const Store& store, std::string_view room,
                                                         std::string_view identity);

[[nodiscard]] expected<std::vector<RoomAgent>, StoreError> room_agents(const Store& store,
                                                                       std::string_view room);

[[nodiscard]] expected<bool, StoreError> rejoin_state(const Store& store, std::string_view room);

}  // namespace nolvane::core::store
