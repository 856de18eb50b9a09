// The check of a key package taken from the relay for a device this client
// is about to add: valid now, for that identity, signing with the key its
// person vouched for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::net {

// The failure text, one of "not an MLS message: {}", "not a key package",
// "the key package does not check out: {}", "the key package is for {}, not
// {}" (credential, expected) or "the key package for {} names another
// signature key". Pure: it touches no store.
[[nodiscard]] expected<void, std::string> check_key_package(BytesView bytes, std::string_view identity,
                                                            BytesView signature_key, std::int64_t now);

}  // namespace nolvane::core::net
