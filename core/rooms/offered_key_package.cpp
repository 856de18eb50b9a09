/*
 * Turns the bytes of an offered key package into a checked package and its identity, stopping at
 * the first of three steps that fails: decoding, message kind, validity at `now`.
 */
#include "core/rooms/offered_key_package.h"

#include <variant>

#include "core/rooms/groups.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {

using store::StoreError;

expected<OfferedPackage, StoreError> key_package_identity(BytesView bytes, std::int64_t now) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  if (!message) return unexpected(StoreError::from_mls("not an MLS message", message.error()));
  auto* key_package = std::get_if<mls::KeyPackage>(&message->message);
  if (key_package == nullptr) return unexpected(StoreError::invalid("not a key package"));
  if (auto valid = mls::validate_key_package(*key_package, now); !valid) {
    return unexpected(StoreError::from_mls("the key package does not check out", valid.error()));
  }
  // Read before the return moves the package away, and after validation, so a rejected package
  // yields no identity.
  std::string identity = credential_text(key_package->leaf_node.credential);
  return OfferedPackage{std::move(identity), std::move(*key_package)};
}

}  // namespace nolvane::core::rooms
