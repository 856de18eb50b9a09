/*
 * Seals a JSON value for an account's own devices and opens it again, with both the signing key
 * and the encryption key coming from the one stored key pair. Sealing writes the value as text,
 * signs that text, wraps text and signature in an envelope and encrypts the whole; opening goes
 * backwards and parses the inner text only after its signature holds. Nothing is cached between
 * calls. Plaintext passes through several buffers on the way, so the wiping helpers run on early
 * returns as well as at the end.
 */
#include "core/store/person_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "core/records/settings.h"
#include "core/store/account_key.h"
#include "core/store/record_adapters.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace nolvane::core::store {
namespace {

// Part of the key derivation: any change gives a different key, and data sealed before would no
// longer open.
constexpr std::string_view kInfo = "nolvane person data v1";
// Signed in front of the data, so that a signature the account key made over some other text does
// not pass as one over person data. Changing it invalidates the existing signatures.
constexpr std::string_view kSignedPrefix = "nolvane person data v1:";

expected<crypto::Ed25519KeyPair, StoreError> read_key_pair(const crypto::SecretBytes& account_key_pair) {
  auto pair = parse_account_key(account_key_pair);
  if (!pair)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  return std::move(*pair);
}

// The signed text, built straight into wiping storage: the data may hold keys.
crypto::SecretBytes signed_text(std::string_view data_text) {
  crypto::SecretBytes message(kSignedPrefix.size() + data_text.size());
  std::uint8_t* at = std::copy(kSignedPrefix.begin(), kSignedPrefix.end(), message.data());
  std::copy(data_text.begin(), data_text.end(), at);
  return message;
}

// Covers the size() characters the string holds now, so it has to run before the string is
// cleared, shortened or moved from.
void wipe_string(std::string& text) {
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(text.data()), text.size()));
}

unexpected<StoreError> refused(std::string text) { return unexpected(StoreError::refused(std::move(text))); }

}  // namespace

expected<crypto::SecretBytes, StoreError> person_data_key(const crypto::SecretBytes& account_key_pair) {
  auto priv = records::account_private_key(account_key_pair.view());
  if (!priv) return unexpected(store_error_of(priv.error()));
  return crypto::hkdf_sha256({}, priv->view(), to_bytes(kInfo), crypto::kAes256KeySize);
}

expected<Bytes, StoreError> seal_person_data(const crypto::SecretBytes& account_key_pair,
                                             const json::Value& data) {
  NV_TRY(crypto::Ed25519KeyPair pair, read_key_pair(account_key_pair));
  NV_TRY(crypto::SecretBytes key, person_data_key(account_key_pair));
  // Written once and then used for both the signature and the envelope, so the two cannot differ.
  // A value with members b and a becomes {"a":2,"b":1}, and that text goes into the envelope as a
  // string, not as a nested object.
  std::string data_text = json::write(data, json::KeyOrder::sorted);
  auto sig = crypto::ed25519_sign(pair.seed, signed_text(data_text).view());
  if (!sig) {
    wipe_string(data_text);
    return unexpected(StoreError::internal(
        fmt::format("the person data could not be signed: {}", crypto::error_text(sig.error()))));
  }
  json::Object envelope;
  envelope.push_back({"data", json::Value(data_text)});
  envelope.push_back({"sig", json::Value(hex_encode(*sig))});
  json::Value whole(std::move(envelope));
  std::string text = json::write(whole);
  // Wiped only now, because the envelope had to be written from them first. From here on text
  // holds the plaintext, and each return below has to wipe it.
  wipe_string(data_text);
  wipe_texts(whole);
  if (key.size() != crypto::kAes256KeySize) {
    wipe_string(text);
    return unexpected(StoreError::internal("the person data key is not 32 bytes"));
  }
  Bytes nonce(crypto::kAesGcmNonceSize);
  // The key is the same for every seal of an account, and AES-GCM loses its protection when a
  // nonce repeats under one key, so without fresh random bytes nothing is sealed.
  if (!crypto::fill_random(nonce)) {
    wipe_string(text);
    return unexpected(StoreError::system("the system's random source failed: getrandom refused"));
  }
  // The nonce goes first, where open_person_data splits it off. With a 16-byte tag, 100 bytes of
  // text give 12 + 100 + 16 = 128 bytes.
  Bytes sealed = concat(nonce, crypto::aes_gcm_seal(key.view(), nonce, {}, to_bytes(text)));
  wipe_string(text);
  return sealed;
}

// Descends through arrays and objects to any depth; numbers, booleans and nulls are left alone.
void wipe_texts(json::Value& value) {
  if (const std::string* text = value.if_string()) {
    // The value itself is not const: only its reader is.
    wipe_string(const_cast<std::string&>(*text));
  } else if (json::Array* items = value.if_array()) {
    for (json::Value& item : *items) wipe_texts(item);
  } else if (json::Object* members = value.if_object()) {
    for (json::Member& member : *members) wipe_texts(member.value);
  }
}

// Runs for a moved-from object too, and wipes whatever texts the move left in it.
OpenedPersonData::~OpenedPersonData() { wipe_texts(data_); }

expected<OpenedPersonData, StoreError> open_person_data(const crypto::SecretBytes& account_key_pair,
                                                        BytesView sealed) {
  NV_TRY(crypto::Ed25519KeyPair pair, read_key_pair(account_key_pair));
  NV_TRY(crypto::SecretBytes key, person_data_key(account_key_pair));
  // Keeps the split below within the bytes given; a body of exactly nonce plus tag passes and
  // stands for an empty plaintext.
  if (sealed.size() < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize) {
    return refused(
        fmt::format("the person data is {} bytes, too short to hold a nonce and a tag", sealed.size()));
  }
  if (key.size() != crypto::kAes256KeySize)
    return unexpected(StoreError::internal("the person data key is not 32 bytes"));
  auto opened = crypto::aes_gcm_open(key.view(), sealed.first(crypto::kAesGcmNonceSize), {},
                                     sealed.subspan(crypto::kAesGcmNonceSize));
  if (!opened) {
    return refused(
        "the person data body does not open (it is another account's data, a setting, or its bytes changed)");
  }
  const crypto::SecretBytes plain(std::move(*opened));
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed) return refused(fmt::format("the opened person data is not JSON: {}", parsed.error()));
  const OpenedPersonData whole(std::move(*parsed));
  // Checks for an object before looking up a member, so a top-level array or number ends as
  // "carries no data".
  const json::Value* data = whole.data().if_object() ? whole.data().find("data") : nullptr;
  const std::string* data_text = data ? data->if_string() : nullptr;
  if (data_text == nullptr) return refused("the person data body carries no data");
  const json::Value* sig_value = whole.data().find("sig");
  const std::string* sig_text = sig_value ? sig_value->if_string() : nullptr;
  auto sig = sig_text ? hex_decode(*sig_text) : std::nullopt;
  if (!sig) return refused("the person data body's signature is missing or not hex");
  // Verified with the public key of this device's own stored pair, not with anything the envelope
  // names, and before the inner text is parsed.
  if (!crypto::ed25519_verify(pair.public_key, signed_text(*data_text).view(), *sig))
    return refused("the person data's signature is not this account key's");
  // Repeated member names are refused even under a valid signature: {"a":1,"a":2} has no single
  // meaning.
  auto value = json::parse(*data_text, json::DuplicateKeys::refuse);
  if (!value) return refused(fmt::format("the person data is not JSON: {}", value.error()));
  return OpenedPersonData(std::move(*value));
}

}  // namespace nolvane::core::store
