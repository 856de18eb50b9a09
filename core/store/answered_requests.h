// The answer requests this device has answered, kept for a week so that a
// request met again is not answered twice.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

[[nodiscard]] expected<bool, StoreError> is_request_answered(const Store& store, std::string_view request);

// Notes the request at `at` (a request noted before keeps its first time)
// and drops answered requests and draft links older than a week before `at`
// (transaction).
[[nodiscard]] expected<void, StoreError> mark_request_answered(Store& store, std::string_view request,
                                                               std::int64_t at);

}  // namespace nolvane::core::store
