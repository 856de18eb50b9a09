// The stored form of an account key pair: compact JSON with `private` and
// `public` as arrays of byte values and `signature_scheme` "ED25519".
#pragma once

#include <string>

#include "base/bytes.h"
#include "base/expected.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "proto/texts.h"

namespace nolvane::core::store {

crypto::SecretBytes write_account_key(const crypto::Ed25519KeyPair& pair);

// Fails with "not an account key: {}" or "not an Ed25519 account key".
[[nodiscard]] expected<crypto::Ed25519KeyPair, std::string> parse_account_key(
    const crypto::SecretBytes& stored);

// The bytes an account key signs to vouch for a device.
using proto::device_vouch_text;

}  // namespace nolvane::core::store
