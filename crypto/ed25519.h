// Ed25519 (RFC 8032, pure variant) on raw 32-byte seeds and public keys and
// 64-byte signatures. Text forms (hex on the wire) are the callers' business.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "crypto/secret.h"

namespace nolvane::crypto {

inline constexpr std::size_t kEd25519SeedSize = 32;
inline constexpr std::size_t kEd25519PublicKeySize = 32;
inline constexpr std::size_t kEd25519SignatureSize = 64;

struct Ed25519KeyPair {
  SecretBytes seed;  // the 32-byte private key of RFC 8032
  Bytes public_key;  // 32 bytes

  // A second pair holding the same seed; the pair is not copied implicitly.
  Ed25519KeyPair copy() const { return {seed.copy(), public_key}; }
};

// A fresh key pair from the system random source; nothing when it fails.
std::optional<Ed25519KeyPair> ed25519_generate();

// Throws std::invalid_argument unless `seed32` has 32 bytes.
Ed25519KeyPair ed25519_from_seed(BytesView seed32);

enum class Ed25519Error {
  kBadSeed,  // the seed is not 32 bytes
  kFailed,   // libcrypto refused to sign
};
std::string_view error_text(Ed25519Error error);

// The 64-byte signature; never throws.
[[nodiscard]] std::expected<Bytes, Ed25519Error> ed25519_sign(const SecretBytes& seed, BytesView message);

// False for any wrong length, a public key that is not a point, or a bad
// signature; never throws.
bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

}  // namespace nolvane::crypto
