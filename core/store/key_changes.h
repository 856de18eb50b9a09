// Account key changes of other people and devices not yet accepted.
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

// Records a new, not yet accepted account key of a person; the open change
// of the same key stays as it is, one of another key is rewritten.
[[nodiscard]] expected<void, StoreError> note_new_account_key(Store& store, std::string_view person,
                                                              BytesView old_key, BytesView new_key,
                                                              std::int64_t first_seen);

// note_new_account_key in a transaction of its own; every room that holds
// a device of the person then is noted for the take-back.
[[nodiscard]] expected<void, StoreError> record_key_change(Store& store, std::string_view person,
                                                           BytesView old_key, BytesView new_key,
                                                           std::int64_t first_seen);

// The rooms a person's new devices are to be taken back into once a key
// change is accepted. A person who started over loses every device at once,
// and members carry those removals out long before anyone accepts the new
// key: without the note no room would hold a device of the person any more.
// Noted only while the person has a change not taken back; nothing else.
[[nodiscard]] expected<void, StoreError> note_take_back_room(Store& store, std::string_view person,
                                                             std::string_view room);

// The noted rooms of the person, in room id order.
[[nodiscard]] expected<std::vector<std::string>, StoreError> take_back_rooms(const Store& store,
                                                                             std::string_view person);

// A change accepted elsewhere; nothing when that key was already accepted.
[[nodiscard]] expected<void, StoreError> add_accepted_key_change(Store& store, std::string_view person,
                                                                 BytesView old_key, BytesView new_key,
                                                                 std::int64_t at, bool taken_back);

// Pins `new_key`, marks the open change accepted and clears the person's
// unaccepted devices (transaction). Refused when the open change holds
// another key or none is open; accepting a still-pinned key again writes
// nothing and succeeds.
[[nodiscard]] expected<void, StoreError> accept_key_change(Store& store, std::string_view person,
                                                           BytesView new_key, std::int64_t at);

// Closes the accepted change and drops the person's noted rooms (transaction).
[[nodiscard]] expected<void, StoreError> take_back_key_change(Store& store, std::string_view person,
                                                              BytesView new_key, std::int64_t at);

[[nodiscard]] expected<std::vector<KeyChange>, StoreError> unaccepted_key_changes(const Store& store);

// Accepted changes whose take-back is unfinished and whose key is still pinned.
[[nodiscard]] expected<std::vector<KeyChange>, StoreError> accepted_key_changes(const Store& store);

[[nodiscard]] expected<std::optional<KeyChange>, StoreError> key_change_to(const Store& store,
                                                                           BytesView new_key);

[[nodiscard]] expected<std::vector<UnacceptedDeviceRow>, StoreError> unaccepted_devices(const Store& store);

[[nodiscard]] expected<void, StoreError> note_unaccepted_device(Store& store, std::string_view identity,
                                                                std::string_view person,
                                                                BytesView account_key);

// 0 before the first check.
[[nodiscard]] expected<std::int64_t, StoreError> key_reset_checked_at(const Store& store);

[[nodiscard]] expected<void, StoreError> set_key_reset_checked_at(Store& store, std::int64_t at);

// Whether one of this device's key changes of the room waits in the outbox.
[[nodiscard]] expected<bool, StoreError> has_pending_change(const Store& store, std::string_view room);

// The local ids of this device's key changes of the room in the outbox.
[[nodiscard]] expected<std::vector<std::string>, StoreError> pending_change_ids(const Store& store,
                                                                                std::string_view room);

}  // namespace nolvane::core::store
