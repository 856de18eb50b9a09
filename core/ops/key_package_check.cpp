/*
 * Decodes and validates the bytes through rooms::key_package_identity, then compares identity
 * before signature key, so the first mismatch decides the error text.
 */
#include "core/ops/key_package_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/rooms/offered_key_package.h"

namespace nolvane::core::net {

expected<void, std::string> check_key_package(BytesView bytes, std::string_view identity,
                                              BytesView signature_key, std::int64_t now) {
  auto offered = rooms::key_package_identity(bytes, now);
  if (!offered) return unexpected(offered.error().detail());
  if (offered->identity != identity) {
    return unexpected(fmt::format("the key package is for {}, not {}", offered->identity, identity));
  }
  const Bytes& named = offered->key_package.leaf_node.signature_key;
  // Ranges of different length are unequal, so a shortened key is refused and not taken as a
  // matching prefix.
  if (!std::ranges::equal(named, signature_key)) {
    return unexpected(fmt::format("the key package for {} names another signature key", identity));
  }
  return {};
}

}  // namespace nolvane::core::net
