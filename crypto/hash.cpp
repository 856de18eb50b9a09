#include "crypto/hash.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <stdexcept>

namespace nolvane::crypto {
namespace {

// OpenSSL takes non-const pointers in OSSL_PARAM even for inputs it only reads.
void* param_ptr(BytesView view) {
  static std::uint8_t empty = 0;
  return view.empty() ? &empty : const_cast<std::uint8_t*>(view.data());
}

Bytes digest(const char* name, BytesView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t size = 0;
  if (EVP_Q_digest(nullptr, name, nullptr, data.data(), data.size(), out.data(), &size) != 1) {
    throw std::runtime_error("the digest could not be computed");
  }
  out.resize(size);
  return out;
}

Bytes hmac(const char* digest_name, BytesView key, BytesView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  std::size_t size = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest_name, nullptr, param_ptr(key), key.size(), data.data(),
                data.size(), out.data(), out.size(), &size) == nullptr) {
    throw std::runtime_error("the HMAC could not be computed");
  }
  out.resize(size);
  return out;
}

struct MacDeleter {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
  void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacDeleter>;

// Fetching HMAC and its digest by name costs several times a short HMAC, and
// the key schedules run many short ones: each thread sets the context up once
// and every HMAC-SHA256 starts from a copy of it.
const EVP_MAC_CTX& hmac_sha256_template() {
  thread_local const MacCtx ctx = [] {
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    MacCtx made(mac ? EVP_MAC_CTX_new(mac.get()) : nullptr);
    char digest_name[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest_name, 0),
                                 OSSL_PARAM_construct_end()};
    if (!made || EVP_MAC_CTX_set_params(made.get(), params) != 1)
      throw std::runtime_error("HMAC-SHA256 is not available");
    return made;
  }();
  return *ctx;
}

// HMAC-SHA256 of the concatenated parts into `out` (32 bytes).
void hmac_sha256_into(BytesView key, std::initializer_list<BytesView> parts, std::uint8_t* out) {
  MacCtx ctx(EVP_MAC_CTX_dup(&hmac_sha256_template()));
  // A null key would keep no key at all; an empty one is zero-padded as HMAC wants.
  static const std::uint8_t no_key = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.empty() ? &no_key : key.data(), key.size(), nullptr) == 1;
  for (BytesView part : parts)
    ok = ok && (part.empty() || EVP_MAC_update(ctx.get(), part.data(), part.size()) == 1);
  std::size_t size = 0;
  if (!ok || EVP_MAC_final(ctx.get(), out, &size, kSha256Size) != 1 || size != kSha256Size) {
    throw std::runtime_error("the HMAC could not be computed");
  }
}

}  // namespace

Bytes sha256(BytesView data) { return digest("SHA256", data); }
Bytes sha512(BytesView data) { return digest("SHA512", data); }

Bytes hmac_sha256(BytesView key, BytesView data) {
  Bytes out(kSha256Size);
  hmac_sha256_into(key, {data}, out.data());
  return out;
}
Bytes hmac_sha512(BytesView key, BytesView data) { return hmac("SHA512", key, data); }

// RFC 5869 on the HMAC above: an empty salt is a string of zeros.
SecretBytes hkdf_extract_sha256(BytesView salt, BytesView ikm) {
  static const Bytes zeros(kSha256Size, 0);
  SecretBytes prk(kSha256Size);
  hmac_sha256_into(salt.empty() ? BytesView(zeros) : salt, {ikm}, prk.data());
  return prk;
}

SecretBytes hkdf_expand_sha256(BytesView prk, BytesView info, std::size_t length) {
  if (length > 255 * kSha256Size) throw std::invalid_argument("HKDF-Expand length over 255 blocks");
  if (length == 0) return SecretBytes();
  if (prk.empty()) throw std::invalid_argument("HKDF-Expand with an empty key");
  SecretBytes out(length);
  SecretBytes block(kSha256Size);
  BytesView previous;
  for (std::size_t done = 0, counter = 1; done < length; ++counter) {
    const std::uint8_t index = static_cast<std::uint8_t>(counter);
    hmac_sha256_into(prk, {previous, info, BytesView(&index, 1)}, block.data());
    const std::size_t take = std::min(kSha256Size, length - done);
    std::copy_n(block.data(), take, out.data() + done);
    done += take;
    previous = block.view();
  }
  return out;
}

SecretBytes hkdf_sha256(BytesView salt, BytesView ikm, BytesView info, std::size_t length) {
  SecretBytes prk = hkdf_extract_sha256(salt, ikm);
  return hkdf_expand_sha256(prk.view(), info, length);
}

struct Sha256Hasher::State {
  EVP_MD_CTX* ctx = nullptr;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  if (!state_->ctx || EVP_DigestInit_ex2(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
}

Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

void Sha256Hasher::update(BytesView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, data.data(), data.size()) != 1) {
    throw std::runtime_error("the digest could not be computed");
  }
}

Bytes Sha256Hasher::finish() {
  Bytes out(kSha256Size);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &size) != 1 ||
      EVP_DigestInit_ex2(state_->ctx, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("the digest could not be computed");
  }
  return out;
}

}  // namespace nolvane::crypto
