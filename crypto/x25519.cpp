#include "crypto/x25519.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>
#include <utility>

#include "crypto/random.h"

namespace nolvane::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyDeleter>;

}  // namespace

X25519PrivateKey::X25519PrivateKey(BytesView private_key) : X25519PrivateKey(SecretBytes(private_key)) {}

// OpenSSL derives the public key while it imports the private one, so the
// public key is read back rather than computed again.
X25519PrivateKey::X25519PrivateKey(SecretBytes private_key) : private_(std::move(private_key)) {
  if (private_.size() != kX25519KeySize) throw std::invalid_argument("X25519 private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_.data(), private_.size()));
  if (!key) throw std::runtime_error("X25519 key could not be made");
  public_.resize(kX25519KeySize);
  std::size_t size = public_.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_.data(), &size) != 1 || size != kX25519KeySize) {
    throw std::runtime_error("X25519 public key could not be read");
  }
  key_ = key.release();
}

std::optional<X25519PrivateKey> X25519PrivateKey::generate() {
  SecretBytes private_bytes(kX25519KeySize);
  if (!fill_random(private_bytes.span())) return std::nullopt;
  return X25519PrivateKey(std::move(private_bytes));
}

X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& other) noexcept
    : private_(std::move(other.private_)),
      public_(std::move(other.public_)),
      key_(std::exchange(other.key_, nullptr)) {}

X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& other) noexcept {
  if (this != &other) {
    EVP_PKEY_free(key_);
    private_ = std::move(other.private_);
    public_ = std::move(other.public_);
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

X25519PrivateKey::~X25519PrivateKey() { EVP_PKEY_free(key_); }

X25519KeyPair X25519PrivateKey::take_pair() && { return {std::move(private_), std::move(public_)}; }

std::optional<SecretBytes> X25519PrivateKey::agree(BytesView peer_public) const {
  if (key_ == nullptr || peer_public.size() != kX25519KeySize) return std::nullopt;
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()));
  if (!peer) return std::nullopt;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_, nullptr));
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1) {
    return std::nullopt;
  }
  SecretBytes shared(kX25519KeySize);
  std::size_t size = shared.size();
  // OpenSSL itself fails the derivation when the result is all zeros; the
  // explicit check below keeps that rule independent of the library version.
  if (EVP_PKEY_derive(ctx.get(), shared.data(), &size) != 1 || size != kX25519KeySize) return std::nullopt;
  std::uint8_t any = 0;
  for (std::uint8_t b : shared.view()) any |= b;
  if (any == 0) return std::nullopt;
  return shared;
}

std::optional<X25519KeyPair> x25519_generate() {
  auto key = X25519PrivateKey::generate();
  if (!key) return std::nullopt;
  return std::move(*key).take_pair();
}

Bytes x25519_public_from_private(BytesView private_bytes) {
  return X25519PrivateKey(private_bytes).public_key();
}

std::optional<SecretBytes> x25519(BytesView private_bytes, BytesView peer_public) {
  return X25519PrivateKey(private_bytes).agree(peer_public);
}

}  // namespace nolvane::crypto
