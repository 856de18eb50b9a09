#include "crypto/ed25519.h"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "crypto/random.h"

namespace nolvane::crypto {
namespace {

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, PkeyDeleter>;

Pkey private_key_from_seed(BytesView seed) {
  if (seed.size() != kEd25519SeedSize) throw std::invalid_argument("Ed25519 seed must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) throw std::runtime_error("Ed25519 key could not be made");
  return key;
}

}  // namespace

std::optional<Ed25519KeyPair> ed25519_generate() {
  SecretBytes seed(kEd25519SeedSize);
  if (!fill_random(seed.span())) return std::nullopt;
  return ed25519_from_seed(seed.view());
}

Ed25519KeyPair ed25519_from_seed(BytesView seed32) {
  Pkey key = private_key_from_seed(seed32);
  Bytes public_key(kEd25519PublicKeySize);
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), public_key.data(), &size) != 1 ||
      size != kEd25519PublicKeySize) {
    throw std::runtime_error("Ed25519 public key could not be read");
  }
  return Ed25519KeyPair{SecretBytes(seed32), std::move(public_key)};
}

std::string_view error_text(Ed25519Error error) {
  switch (error) {
    case Ed25519Error::kBadSeed:
      return "Ed25519 seed must be 32 bytes";
    case Ed25519Error::kFailed:
      return "Ed25519 signing failed";
  }
  return "Ed25519 error";
}

namespace {

std::expected<Bytes, Ed25519Error> sign_with(EVP_PKEY* key, BytesView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  Bytes signature(kEd25519SignatureSize);
  std::size_t size = signature.size();
  if (key == nullptr || !ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
      size != kEd25519SignatureSize) {
    return std::unexpected(Ed25519Error::kFailed);
  }
  return signature;
}

}  // namespace

std::expected<Bytes, Ed25519Error> ed25519_sign(const SecretBytes& seed, BytesView message) {
  if (seed.size() != kEd25519SeedSize) return std::unexpected(Ed25519Error::kBadSeed);
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  return sign_with(key.get(), message);
}

Ed25519Signer::Ed25519Signer(SecretBytes&& seed) : seed_(std::move(seed)) {}

Ed25519Signer::Ed25519Signer(const SecretBytes& seed) : seed_(seed.copy()) {}

Ed25519Signer::Ed25519Signer(Ed25519Signer&& other) noexcept
    : seed_(std::move(other.seed_)), key_(other.key_.exchange(nullptr)) {}

Ed25519Signer& Ed25519Signer::operator=(Ed25519Signer&& other) noexcept {
  if (this != &other) {
    seed_ = std::move(other.seed_);
    EVP_PKEY_free(key_.exchange(other.key_.exchange(nullptr)));
  }
  return *this;
}

Ed25519Signer::~Ed25519Signer() { EVP_PKEY_free(key_.load()); }

Ed25519Signer Ed25519Signer::copy() const {
  Ed25519Signer out(seed_.copy());
  EVP_PKEY* key = key_.load(std::memory_order_acquire);
  if (key != nullptr && EVP_PKEY_up_ref(key) == 1) out.key_.store(key);
  return out;
}

std::expected<EVP_PKEY*, Ed25519Error> Ed25519Signer::built_key() const {
  if (seed_.size() != kEd25519SeedSize) return std::unexpected(Ed25519Error::kBadSeed);
  EVP_PKEY* key = key_.load(std::memory_order_acquire);
  if (key == nullptr) {
    Pkey made(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed_.data(), seed_.size()));
    if (!made) return std::unexpected(Ed25519Error::kFailed);
    // Two threads may build it at once: the first one kept wins, the other is freed.
    if (key_.compare_exchange_strong(key, made.get(), std::memory_order_acq_rel)) key = made.release();
  }
  return key;
}

std::expected<void, Ed25519Error> Ed25519Signer::build() const {
  auto key = built_key();
  if (!key) return std::unexpected(key.error());
  return {};
}

std::expected<Bytes, Ed25519Error> Ed25519Signer::sign(BytesView message) const {
  auto key = built_key();
  if (!key) return std::unexpected(key.error());
  return sign_with(*key, message);
}

namespace {

bool verify_with(EVP_PKEY* key, BytesView message, BytesView signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key, nullptr) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

}  // namespace

bool ed25519_verify(BytesView public_key, BytesView message, BytesView signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!key) return false;
  return verify_with(key.get(), message, signature);
}

struct Ed25519Verifier::Built {
  Bytes public_key;
  Pkey key;
};

Ed25519Verifier::~Ed25519Verifier() { delete built_.load(); }

bool Ed25519Verifier::verify(BytesView public_key, BytesView message, BytesView signature) const {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) return false;
  const Built* built = built_.load(std::memory_order_acquire);
  if (built == nullptr) {
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
    if (!key) return false;
    auto made = std::make_unique<Built>(Built{Bytes(public_key.begin(), public_key.end()), std::move(key)});
    // Two threads may build it at once: the first one kept wins, the other is freed.
    Built* expected = nullptr;
    if (built_.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel)) {
      built = made.release();
    } else {
      built = expected;
    }
  }
  if (!std::ranges::equal(built->public_key, public_key))
    return ed25519_verify(public_key, message, signature);
  return verify_with(built->key.get(), message, signature);
}

}  // namespace nolvane::crypto
