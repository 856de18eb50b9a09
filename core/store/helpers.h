// Small helpers the store shares with the modules over it (rooms, sync): the
// time a row is written with, and the person part of an identity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/expected.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

class Store;

// Milliseconds since 1970 from `clock`; "the clock is before 1970: {}".
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Clock& clock);
// The same from the clock the store was opened with.
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Store& store);

// The text of `identity` before its first "/", or all of it.
std::string person_of_identity(std::string_view identity);

}  // namespace nolvane::core::store
