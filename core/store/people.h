// People this device knows: their pinned account keys and the nicknames the relay reports.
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

[[nodiscard]] expected<void, StoreError> remember_person(Store& store, std::string_view person,
                                                         BytesView account_key,
                                                         const std::optional<std::string>& nickname);

[[nodiscard]] expected<void, StoreError> remember_own_person(Store& store,
                                                             const std::optional<std::string>& nickname);

[[nodiscard]] expected<std::optional<Bytes>, StoreError> person_account_key(const Store& store,
                                                                            std::string_view person);

// The nickname of each listed person that has one, in one read
// (person_nickname of each).
[[nodiscard]] expected<std::map<std::string, std::string, std::less<>>, StoreError> person_nicknames(
    const Store& store, const std::vector<std::string>& persons);

[[nodiscard]] expected<std::optional<std::string>, StoreError> person_nickname(const Store& store,
                                                                               std::string_view person);

// Pins a person's account key on first sight and records the nickname the
// relay reports. A different key, a different nickname, or a nickname held
// by another person fails "...; not trusted". Opens no transaction: rows
// written before a failure stay until the caller rolls back.
[[nodiscard]] expected<void, StoreError> remember_person_key_rows(Store& store, std::string_view person,
                                                                  BytesView account_key,
                                                                  const std::optional<std::string>& nickname,
                                                                  std::int64_t first_seen);

}  // namespace nolvane::core::store
