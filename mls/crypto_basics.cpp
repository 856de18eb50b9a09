#include "mls/crypto_basics.h"

#include <limits>
#include <stdexcept>
#include <string>

#include "crypto/ed25519.h"
#include "crypto/hash.h"
#include "mls/codec.h"

namespace nolvane::mls {
namespace {

constexpr std::string_view kLabelPrefix = "MLS 1.0 ";

Bytes full_label(std::string_view label) {
  // Built in one piece: GCC 12 at -O3 misreads an insert after an 8-byte start
  // as out of bounds (-Warray-bounds), which breaks optimised -Werror builds.
  std::string text(kLabelPrefix);
  text += label;
  return to_bytes(text);
}

// The body shared by SignContent and EncryptContext.
Bytes labelled(std::string_view label, BytesView content) {
  Writer w;
  w.opaque(full_label(label));
  w.opaque(content);
  return w.take();
}

// Random-source failures are the system's; anything else means the key or
// ciphertext from outside was no good.
MlsErrorKind kind_of(crypto::hpke::HpkeError error) {
  switch (error) {
    case crypto::hpke::HpkeError::NoRandomness:
    case crypto::hpke::HpkeError::MessageLimitReached:
      return MlsErrorKind::kSystem;
    case crypto::hpke::HpkeError::InvalidKey:
    case crypto::hpke::HpkeError::OpenFailed:
      break;
  }
  return MlsErrorKind::kBadAuthentication;
}

}  // namespace

Bytes hash(BytesView data) { return crypto::sha256(data); }

Bytes mac(BytesView key, BytesView data) { return crypto::hmac_sha256(key, data); }

bool verify_mac(BytesView key, BytesView data, BytesView tag) {
  return crypto::constant_time_equal(mac(key, data), tag);
}

crypto::SecretBytes kdf_extract(BytesView salt, BytesView ikm) {
  return crypto::hkdf_extract_sha256(salt, ikm);
}

Bytes ref_hash(std::string_view label, BytesView value) {
  Writer w;
  w.opaque(to_bytes(label));
  w.opaque(value);
  return hash(w.bytes());
}

crypto::SecretBytes expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                      std::size_t length) {
  if (length > std::numeric_limits<std::uint16_t>::max()) {
    throw std::invalid_argument("MLS ExpandWithLabel length above uint16");
  }
  Writer w;
  w.u16(static_cast<std::uint16_t>(length));
  w.opaque(full_label(label));
  w.opaque(context);
  return crypto::hkdf_expand_sha256(secret, w.bytes(), length);
}

crypto::SecretBytes derive_secret(BytesView secret, std::string_view label) {
  return expand_with_label(secret, label, {}, kHashSize);
}

crypto::SecretBytes derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length) {
  Writer w;
  w.u32(generation);
  return expand_with_label(secret, label, w.bytes(), length);
}

Bytes sign_with_label(const crypto::Ed25519Signer& signature_private, std::string_view label,
                      BytesView content) {
  return sign_content_bytes(signature_private, labelled(label, content));
}

bool verify_with_label(BytesView signature_public, std::string_view label, BytesView content,
                       BytesView signature, const crypto::Ed25519Verifier* kept) {
  return verify_content_bytes(signature_public, labelled(label, content), signature, kept);
}

void write_sign_label(Writer& w, std::string_view label) { w.opaque(full_label(label)); }

Bytes sign_content_bytes(const crypto::Ed25519Signer& signature_private, BytesView sign_content) {
  auto signature = signature_private.sign(sign_content);
  // Our signers are checked when made and when loaded, so a refusal here is our own fault.
  if (!signature) throw std::logic_error(std::string(crypto::error_text(signature.error())));
  return std::move(*signature);
}

bool verify_content_bytes(BytesView signature_public, BytesView sign_content, BytesView signature,
                          const crypto::Ed25519Verifier* kept) {
  if (kept != nullptr) return kept->verify(signature_public, sign_content, signature);
  return crypto::ed25519_verify(signature_public, sign_content, signature);
}

MlsResult<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label, BytesView context,
                                             BytesView plaintext) {
  auto sealed = crypto::hpke::seal(public_key, labelled(label, context), {}, plaintext);
  if (!sealed) {
    return std::unexpected(mls_error(kind_of(sealed.error()),
                                     std::string("EncryptWithLabel ") + std::string(label),
                                     crypto::hpke::error_text(sealed.error())));
  }
  return HpkeCiphertext{std::move(sealed->enc), std::move(sealed->ciphertext)};
}

MlsResult<crypto::SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label,
                                                  BytesView context, const HpkeCiphertext& ciphertext) {
  auto opened = crypto::hpke::open(ciphertext.kem_output, private_key, labelled(label, context), {},
                                   ciphertext.ciphertext);
  if (!opened) {
    return std::unexpected(mls_error(kind_of(opened.error()),
                                     std::string("DecryptWithLabel ") + std::string(label),
                                     crypto::hpke::error_text(opened.error())));
  }
  return crypto::SecretBytes(std::move(*opened));
}

crypto::hpke::KeyPair derive_hpke_key_pair(BytesView ikm) { return crypto::hpke::derive_key_pair(ikm); }

}  // namespace nolvane::mls
