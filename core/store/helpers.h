// Small helpers the store shares with the modules over it (rooms, sync): the
// time a row is written with, the person part of an identity, and a list of
// texts as JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/expected.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

class Store;

// Milliseconds since 1970 from `clock`; "the clock is before 1970: {}".
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Clock& clock);
// The same from the clock the store was opened with.
[[nodiscard]] expected<std::int64_t, StoreError> now_ms(const Store& store);

// The texts as one JSON list: a stored list column, or the one parameter of
// "IN (SELECT value FROM json_each(?1))", which takes any number of keys
// without writing any of them into SQL.
std::string json_text_list(const std::vector<std::string>& texts);

}  // namespace nolvane::core::store
