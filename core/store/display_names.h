// This account's display-name records and the checks of stored ones: making
// the signed record for a room, checking a record against the account key
// held for its person, and a room's stored records that still check out.
//
// No transaction of their own: the reads run inside whatever the caller
// holds. A record that does not check out is no error: it answers false or
// is left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// This account's record of `name` in `room`, stamped with the store's clock;
// nothing is stored. Invalid "this store has no identity yet" before an
// identity; the name and id checks of make_display_name_record are Refused.
[[nodiscard]] expected<records::RecordIn, StoreError> make_profile_record(const Store& store,
                                                                          std::string_view room,
                                                                          std::string_view name);

// Whether `sig` (hex) signs `record` with the account key held for `person`:
// this account's own key for its own person, else the pinned key. No key, or
// a signature that is not even-length hex, answers false.
[[nodiscard]] expected<bool, StoreError> verify_profile_record(const Store& store, std::string_view person,
                                                               std::string_view record, std::string_view sig);

// The room's stored records that check out, by person; the others are left out.
[[nodiscard]] expected<std::vector<ProfileRow>, StoreError> room_profiles(const Store& store,
                                                                          std::string_view room);

}  // namespace nolvane::core::store
