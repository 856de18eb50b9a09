// The cryptographic operations of RFC 9420 section 5 for cipher suite 1
// (MLS_128_DHKEMX25519_AES128GCM_SHA256_Ed25519): hashes and MACs, labelled
// expansion, labelled signatures and labelled HPKE encryption. Pure functions,
// safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/hpke.h"
#include "crypto/secret.h"
#include "mls/error.h"
#include "mls/wire_types.h"

namespace nolvane::mls {

inline constexpr CipherSuite kCipherSuite = CipherSuite::kMls128Dhkemx25519Aes128gcmSha256Ed25519;
inline constexpr std::size_t kHashSize = 32;       // KDF.Nh, the size of Hash and MAC outputs
inline constexpr std::size_t kAeadKeySize = 16;    // AEAD.Nk
inline constexpr std::size_t kAeadNonceSize = 12;  // AEAD.Nn
inline constexpr std::size_t kAeadTagSize = 16;

Bytes hash(BytesView data);
// HMAC-SHA256
Bytes mac(BytesView key, BytesView data);
// Constant-time check of a MAC.
bool verify_mac(BytesView key, BytesView data, BytesView tag);

// KDF.Extract(salt, ikm)
crypto::SecretBytes kdf_extract(BytesView salt, BytesView ikm);

// struct {
//   opaque label<V>;
//   opaque value<V>;
// } RefHashInput;
// RefHash(label, value) = Hash(RefHashInput); `label` is used as given.
Bytes ref_hash(std::string_view label, BytesView value);

// struct {
//     uint16 length;
//     opaque label<V> = "MLS 1.0 " + Label;
//     opaque context<V>;
// } KDFLabel;
// ExpandWithLabel(Secret, Label, Context, Length) = KDF.Expand(Secret, KDFLabel, Length).
// A length above 255 * Nh is a fault of our own code and throws.
crypto::SecretBytes expand_with_label(BytesView secret, std::string_view label, BytesView context,
                                      std::size_t length);
// ExpandWithLabel(Secret, Label, "", KDF.Nh)
crypto::SecretBytes derive_secret(BytesView secret, std::string_view label);
// ExpandWithLabel(Secret, Label, uint32 Generation, Length)
crypto::SecretBytes derive_tree_secret(BytesView secret, std::string_view label, std::uint32_t generation,
                                       std::size_t length);

// struct {
//     opaque label<V> = "MLS 1.0 " + Label;
//     opaque content<V>;
// } SignContent;
// Ed25519 over SignContent with a key built once (a seed converts, for a
// one-off signature); a seed that is not 32 bytes is a fault of ours and
// throws std::logic_error.
Bytes sign_with_label(const crypto::Ed25519Signer& signature_private, std::string_view label,
                      BytesView content);
// `kept`, when given, holds OpenSSL's key for `signature_public` from one
// check to the next (a member's leaf in the ratchet tree).
bool verify_with_label(BytesView signature_public, std::string_view label, BytesView content,
                       BytesView signature, const crypto::Ed25519Verifier* kept = nullptr);
// The same for a SignContent the caller writes itself, so that a large
// content (a GroupInfo with its tree) is written once, in place: begin it
// with write_sign_label, then write the content as a vector.
void write_sign_label(Writer& w, std::string_view label);
Bytes sign_content_bytes(const crypto::Ed25519Signer& signature_private, BytesView sign_content);
bool verify_content_bytes(BytesView signature_public, BytesView sign_content, BytesView signature,
                          const crypto::Ed25519Verifier* kept = nullptr);

// struct {
//   opaque label<V> = "MLS 1.0 " + Label;
//   opaque context<V>;
// } EncryptContext;
// EncryptWithLabel = SealBase(PublicKey, EncryptContext, "", Plaintext).
[[nodiscard]] MlsResult<HpkeCiphertext> encrypt_with_label(BytesView public_key, std::string_view label,
                                                           BytesView context, BytesView plaintext);
// The plaintext is treated as secret: it is usually a path secret or GroupSecrets.
[[nodiscard]] MlsResult<crypto::SecretBytes> decrypt_with_label(BytesView private_key, std::string_view label,
                                                                BytesView context,
                                                                const HpkeCiphertext& ciphertext);

// KEM.DeriveKeyPair(ikm)
crypto::hpke::KeyPair derive_hpke_key_pair(BytesView ikm);

}  // namespace nolvane::mls
