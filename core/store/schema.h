// The schema steps 1 to 53 that bring a store file to the current version.
// Each step ends by setting PRAGMA user_version to its own number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

class MlsPort;

// Runs steps from + 1 to `to` in order on the caller's transaction.
[[nodiscard]] expected<void, StoreError> run_schema_steps(Connection& conn, MlsPort& mls, const Clock& clock,
                                                          std::int64_t from, std::int64_t to);

// Member identities of a room's MLS group (by its room_groups row), sorted;
// empty when the room has no group.
[[nodiscard]] expected<std::vector<std::string>, StoreError> room_member_identities(Connection& conn,
                                                                                    MlsPort& mls,
                                                                                    std::string_view room);

}  // namespace nolvane::core::store
