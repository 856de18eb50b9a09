// The small writes a Welcome join shares with the key-change and repair code: Welcome rows, member
// generations, failed posts.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstddef>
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

// One welcomes row per newcomer of an accepted key change; nothing when
// the Welcome or the list is absent. A damaged list is a failure.
[[nodiscard]] expected<void, StoreError> insert_welcomes(Store& store, std::string_view room,
                                                         std::int64_t seq,
                                                         const std::optional<Bytes>& welcome,
                                                         const std::optional<std::string>& added);

// A generation-1 row for the person when it has none.
[[nodiscard]] expected<void, StoreError> add_member_gen(Store& store, std::string_view room,
                                                        std::string_view person);

// The room's member generation raised to at least 1.
[[nodiscard]] expected<void, StoreError> start_room_member_gen(Store& store, std::string_view room);

// The outbox row and its message marked failed with `reason` at `at`.
[[nodiscard]] expected<void, StoreError> mark_outbox_failed(Store& store, std::string_view local_id,
                                                            std::string_view reason, std::int64_t at);

// Fails the messages still waiting in every room with `reason` (this device
// can send none of them any more); how many.
[[nodiscard]] expected<std::size_t, StoreError> fail_every_waiting_message(Store& store,
                                                                           std::string_view reason,
                                                                           std::int64_t at);

}  // namespace nolvane::core::store
