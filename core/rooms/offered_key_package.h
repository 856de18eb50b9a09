// Reading a key package that another device offers for adding (a repair,
// an add, a re-add): the MLS message, its validity now, and the identity its
// credential names.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store_error.h"
#include "mls/key_packages.h"

namespace nolvane::core::rooms {

struct OfferedPackage {
  std::string identity;  // the credential's identity, invalid UTF-8 replaced
  mls::KeyPackage key_package;
};

// "not an MLS message: {}", "not a key package" (Invalid) or "the key
// package does not check out: {}" (Mls, with the layer's kind).
[[nodiscard]] expected<OfferedPackage, store::StoreError> key_package_identity(BytesView bytes,
                                                                               std::int64_t now);

}  // namespace nolvane::core::rooms
