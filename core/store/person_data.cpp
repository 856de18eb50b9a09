#include "core/store/person_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "core/store/account_key.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "crypto/secret.h"

namespace nolvane::core::store {
namespace {

constexpr std::string_view kLabel = "nolvane person data v1";

expected<std::pair<crypto::Ed25519KeyPair, crypto::SecretBytes>, StoreError> keys_of(
    const crypto::SecretBytes& account_key_pair) {
  auto pair = parse_account_key(account_key_pair);
  if (!pair)
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  crypto::SecretBytes key =
      crypto::hkdf_sha256({}, pair->seed.view(), to_bytes(kLabel), crypto::kAes256KeySize);
  if (key.size() != crypto::kAes256KeySize)
    return unexpected(StoreError::internal("the person data key is not 32 bytes"));
  return std::pair<crypto::Ed25519KeyPair, crypto::SecretBytes>(std::move(*pair), std::move(key));
}

Bytes signed_text(const std::string& data_json) {
  return concat(to_bytes(kLabel), to_bytes(":"), to_bytes(data_json));
}

}  // namespace

expected<Bytes, StoreError> seal_person_data(const crypto::SecretBytes& account_key_pair,
                                             const json::Value& data) {
  NV_TRY(auto keys, keys_of(account_key_pair));
  const std::string data_json = json::write(data);
  auto sig = crypto::ed25519_sign(keys.first.seed, signed_text(data_json));
  if (!sig)
    return unexpected(StoreError::internal(std::string("the person data could not be signed: ") +
                                           std::string(crypto::error_text(sig.error()))));
  json::Object plain;
  plain.push_back({"data", data});
  plain.push_back({"sig", json::Value(hex_encode(*sig))});
  const std::string text = json::write(json::Value(std::move(plain)));
  Bytes nonce(crypto::kAesGcmNonceSize);
  if (!crypto::fill_random(nonce))
    return unexpected(StoreError::system("the system's random source failed: getrandom refused"));
  return concat(nonce, crypto::aes_gcm_seal(keys.second.view(), nonce, {}, to_bytes(text)));
}

void wipe_texts(json::Value& value) {
  if (const std::string* text = value.if_string()) {
    // The value itself is not const: only its reader is.
    std::string& held = const_cast<std::string&>(*text);
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(held.data()), held.size()));
  } else if (json::Array* items = value.if_array()) {
    for (json::Value& item : *items) wipe_texts(item);
  } else if (json::Object* members = value.if_object()) {
    for (json::Member& member : *members) wipe_texts(member.value);
  }
}

OpenedPersonData::~OpenedPersonData() { wipe_texts(data_); }

expected<OpenedPersonData, StoreError> open_person_data(const crypto::SecretBytes& account_key_pair,
                                                        BytesView sealed) {
  NV_TRY(auto keys, keys_of(account_key_pair));
  if (sealed.size() < crypto::kAesGcmNonceSize + crypto::kAesGcmTagSize) {
    return unexpected(StoreError::invalid(
        fmt::format("the person data is {} bytes, too short to hold a nonce and a tag", sealed.size())));
  }
  auto opened = crypto::aes_gcm_open(keys.second.view(), sealed.first(crypto::kAesGcmNonceSize), {},
                                     sealed.subspan(crypto::kAesGcmNonceSize));
  if (!opened) return unexpected(StoreError::invalid("the person data does not open with this account key"));
  const crypto::SecretBytes plain(std::move(*opened));
  auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
  if (!parsed)
    return unexpected(
        StoreError::invalid(fmt::format("the opened person data is not JSON: {}", parsed.error())));
  OpenedPersonData whole(std::move(*parsed));
  const json::Value* data = whole.data().find("data");
  const json::Value* sig_hex = whole.data().find("sig");
  const std::string* sig_text = sig_hex ? sig_hex->if_string() : nullptr;
  auto sig = sig_text ? hex_decode(*sig_text) : std::nullopt;
  if (data == nullptr || !sig) {
    return unexpected(StoreError::invalid("the person data's signature is not this account key's"));
  }
  // The signed text, built straight into wiping storage.
  std::string data_json = json::write(*data);
  crypto::SecretBytes message(kLabel.size() + 1 + data_json.size());
  std::uint8_t* at = std::copy(kLabel.begin(), kLabel.end(), message.data());
  *at++ = ':';
  std::copy(data_json.begin(), data_json.end(), at);
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(data_json.data()), data_json.size()));
  const bool signed_here = crypto::ed25519_verify(keys.first.public_key, message.view(), *sig);
  if (!signed_here)
    return unexpected(StoreError::invalid("the person data's signature is not this account key's"));
  return OpenedPersonData(json::Value(*data));
}

}  // namespace nolvane::core::store
