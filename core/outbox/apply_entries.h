// Bringing one page of a room's entries, as the relay served them, into the
// identity's store in place order: this device's own entries are settled
// from the outbox without being opened, repair entries are taken over,
// waited for or mark the room to be rejoined, role entries are checked
// (role_entries.h), and every other entry is opened and applied under a
// savepoint. Beside it, the small steps around a room's reading that the
// application and the outbox share.
//
// Each entry is one BEGIN IMMEDIATE transaction that also moves the room's
// next place to read, so a failure or a crash leaves the store at an entry
// boundary: a failing entry leaves no ratchet step, pending commit, merge
// or row behind, and entries committed before it stay. The caller holds the
// store for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/entries.h"
#include "core/outbox/room_change.h"
#include "core/rooms/groups.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::outbox {

using store::Store;
using store::StoreError;

// Applies `entries` (increasing places) to `room` and gives what each did,
// in place order. `check_seen_pair` answers the vouch question of every key
// change opened; pairs without an answer are marked for the caller. Own
// posts read back, by their outbox row or by the place the relay's answer
// listed, take the entry's time.
// Errors end the call; the changes of entries committed before are not
// returned, their effects stay. Invalid "this device must be added to room
// {} again before it reads on (it was away too long)" before any entry,
// even for an empty page; Invalid "the room skipped from place {} to {};
// ask again from {}"; Stuck {room, place, reason} for a refused key change
// that no repair entry of the page passes over (its repair secret is kept);
// the errors of next_seq, own_message_reached, the role entries and the
// rooms' steps unchanged.
[[nodiscard]] expected<std::vector<RoomChange>, StoreError> apply_room_entries(
    Store& store, std::string_view room, std::span<const net::RoomEntry> entries,
    const rooms::SeenPairCheck& check_seen_pair);

// This device's message `local_id` was read back at its place, at the
// relay's time `at`: a post is marked sent and takes `at` as its time
// (store::take_relay_time), a typing mark changes nothing,
// and every other kind takes effect now, applied as this device's own with
// the room-change mark set. Inside the caller's transaction. Invalid
// "nothing called {} waits in the outbox of {}"; Corrupt "the waiting
// message {} is damaged: {}" and "the waiting message {} needs a newer
// nolvane"; Refused when a sender rule says no (the caller rolls back its
// savepoint and marks the row failed).
[[nodiscard]] expected<void, StoreError> own_message_reached(Store& store, std::string_view room,
                                                             std::string_view local_id, std::int64_t at);

// After another device's entry was applied: a new post by a person who is
// neither this device's person nor the one who added it confirms an
// unconfirmed room. Inside the caller's transaction.
[[nodiscard]] expected<void, StoreError> confirm_room_trust(Store& store, std::string_view room,
                                                            const RoomChange& change);

// Whether the bytes are an MLS public message, the form key changes travel
// in. Never fails: undecodable bytes are not.
bool is_key_change_bytes(BytesView bytes);
// The group id of an MLS public or private message; none for anything else.
std::optional<Bytes> mls_message_group_id(BytesView bytes);

}  // namespace nolvane::core::outbox
