// Ed25519 (RFC 8032, pure variant) on raw 32-byte seeds and public keys and
// 64-byte signatures. Text forms (hex on the wire) are the callers' business.
#pragma once

#include <openssl/types.h>

#include <atomic>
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

// The 64-byte signature; never throws. Builds the key for this one call: a
// caller that signs again with the same seed keeps an Ed25519Signer.
[[nodiscard]] std::expected<Bytes, Ed25519Error> ed25519_sign(const SecretBytes& seed, BytesView message);

// A signing key whose OpenSSL key is built from the seed at its first
// signature and kept for every later one: building the key costs more than
// signing with it. A signer only read and passed on never builds it.
// Movable, not copyable (copy() is deliberate); OpenSSL wipes its key when
// the object is freed and the seed is wiped as a SecretBytes. A seed that is
// not 32 bytes gives a signer that refuses to sign (kBadSeed) rather than a
// throw, so a damaged stored key is reported where it is loaded. One signer
// may sign from several threads at once.
class Ed25519Signer {
 public:
  Ed25519Signer() = default;
  // Implicit, so that a one-off caller can hand a seed where a signer is taken.
  Ed25519Signer(SecretBytes&& seed);
  Ed25519Signer(const SecretBytes& seed);
  Ed25519Signer(Ed25519Signer&& other) noexcept;
  Ed25519Signer& operator=(Ed25519Signer&& other) noexcept;
  Ed25519Signer(const Ed25519Signer&) = delete;
  Ed25519Signer& operator=(const Ed25519Signer&) = delete;
  ~Ed25519Signer();

  const SecretBytes& seed() const { return seed_; }
  // A second signer over the same key (OpenSSL's key, once built, is shared).
  Ed25519Signer copy() const;
  // Builds OpenSSL's key now rather than at the first signature, so that
  // copies made from here on share it; kBadSeed or kFailed when it cannot be.
  [[nodiscard]] std::expected<void, Ed25519Error> build() const;

  // The 64-byte signature; a moved-from or default signer gives kBadSeed.
  [[nodiscard]] std::expected<Bytes, Ed25519Error> sign(BytesView message) const;

  // Constant-time, on the seeds.
  friend bool operator==(const Ed25519Signer& a, const Ed25519Signer& b) { return a.seed_ == b.seed_; }

 private:
  [[nodiscard]] std::expected<EVP_PKEY*, Ed25519Error> built_key() const;

  SecretBytes seed_;
  mutable std::atomic<EVP_PKEY*> key_ = nullptr;
};

// False for any wrong length, a public key that is not a point, or a bad
// signature; never throws.
bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature);

// The same checks with OpenSSL's public key built at the first one and kept
// for later ones, for a holder whose key is the same at every check (a
// member's leaf): building the key costs several microseconds a message. A
// key other than the kept one is checked as ed25519_verify does. Holds no
// secret; not copyable; one verifier may check from several threads at once.
class Ed25519Verifier {
 public:
  Ed25519Verifier() = default;
  Ed25519Verifier(const Ed25519Verifier&) = delete;
  Ed25519Verifier& operator=(const Ed25519Verifier&) = delete;
  ~Ed25519Verifier();

  bool verify(BytesView public_key, BytesView message, BytesView signature) const;

 private:
  struct Built;
  mutable std::atomic<Built*> built_ = nullptr;
};

}  // namespace nolvane::crypto
