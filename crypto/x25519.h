// X25519 (RFC 7748) on raw 32-byte keys.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <optional>

#include "base/bytes.h"
#include "crypto/secret.h"

namespace nolvane::crypto {

inline constexpr std::size_t kX25519KeySize = 32;

struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes, clamped when used
  Bytes public_key;         // 32 bytes
};

// A private key built once: its public key is derived when it is made (the
// one scalar multiplication that takes), and each agreement reuses it.
// Movable, not copyable; OpenSSL wipes its key when the object is freed.
class X25519PrivateKey {
 public:
  // Throws std::invalid_argument unless `private_key` has 32 bytes.
  explicit X25519PrivateKey(BytesView private_key);
  // A fresh key from the system random source; nothing when it fails.
  static std::optional<X25519PrivateKey> generate();

  X25519PrivateKey(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey& operator=(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey(const X25519PrivateKey&) = delete;
  X25519PrivateKey& operator=(const X25519PrivateKey&) = delete;
  ~X25519PrivateKey();

  const SecretBytes& private_bytes() const { return private_; }
  const Bytes& public_key() const { return public_; }
  // As x25519() below, without building the key again.
  std::optional<SecretBytes> agree(BytesView peer_public) const;
  // The pair, the private bytes moved out.
  X25519KeyPair take_pair() &&;

 private:
  explicit X25519PrivateKey(SecretBytes private_key);

  SecretBytes private_;
  Bytes public_;
  EVP_PKEY* key_ = nullptr;
};

// A fresh key pair from the system random source; nothing when it fails.
std::optional<X25519KeyPair> x25519_generate();

// Throws std::invalid_argument unless `private_key` has 32 bytes.
Bytes x25519_public_from_private(BytesView private_key);

// The shared secret, or nothing when `peer_public` is not 32 bytes or the
// result is all zeros (a small-order peer key). A private key that is not
// 32 bytes throws std::invalid_argument.
std::optional<SecretBytes> x25519(BytesView private_key, BytesView peer_public);

}  // namespace nolvane::crypto
