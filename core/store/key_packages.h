// This device's key packages: single-use ones for the relay's stock, and the
// last-resort ones with the retiring of those they replace.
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

// How long a replaced last-resort key package stays joinable: eight days.
inline constexpr std::int64_t kLastResortKeepMs = 691'200'000;

// Makes a single-use key package of the own identity and files its private
// keys in the MLS storage in the same transaction, so a join through it works
// once this returns. Gives the MLSMessage to publish; "key package: {}" when
// the MLS layer fails.
[[nodiscard]] expected<Bytes, StoreError> make_key_package(Store& store);

// Makes a last-resort key package of the own identity, files its private
// keys in the MLS storage and records it as current (transaction). Gives
// the MLSMessage to publish.
[[nodiscard]] expected<Bytes, StoreError> make_last_resort_key_package(Store& store);

// After the relay accepted `published` (exact bytes from the method
// above): every other current package is marked replaced at `replaced_at`,
// and packages replaced more than kLastResortKeepMs before the later of the
// store's clock and `replaced_at` are deleted with their private keys
// (transaction).
[[nodiscard]] expected<void, StoreError> retire_last_resort_packages(Store& store, BytesView published,
                                                                     std::int64_t replaced_at);

}  // namespace nolvane::core::store
