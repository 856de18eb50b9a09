/*
 * Signs and seals setting texts under keys taken from the account key pair, and opens them again.
 * settings_key derives the sealing key from the private half that account_private_key reads out of
 * the stored JSON. seal_setting signs the text, wraps text and signature in JSON and encrypts
 * that; open_setting undoes these steps in reverse and returns the text only once the signature
 * holds.
 */
#include "core/records/settings.h"

#include <stdexcept>

#include "base/encoding.h"
#include "base/json.h"
#include "base/unicode.h"
#include "crypto/aead.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace nolvane::core::records {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The label in front keeps a signature the account key made over some other text from passing as
// one over a setting. Signing and checking must both go through here, or settings sealed by one
// would not verify in the other.
Bytes setting_signed_message(BytesView text) { return concat(to_bytes(kSettingSignatureLabel), text); }

unexpected<RecordError> setting_refused(std::string_view name, std::string_view what) {
  return unexpected(RecordError::refused("setting " + std::string(name) + ": " + std::string(what)));
}

}  // namespace

expected<crypto::SecretBytes, RecordError> account_private_key(BytesView stored_key_pair) {
  auto value = json::parse(
      std::string_view(reinterpret_cast<const char*>(stored_key_pair.data()), stored_key_pair.size()));
  if (!value) return unexpected(RecordError::corrupt("the stored account key is damaged: " + value.error()));
  const json::Value* priv = value->find("private");
  const json::Array* bytes = priv ? priv->if_array() : nullptr;
  if (!bytes) return unexpected(RecordError::corrupt("the stored account key has no private half"));
  crypto::SecretBytes out(bytes->size());
  for (std::size_t i = 0; i < bytes->size(); ++i) {
    auto b = (*bytes)[i].if_unsigned();
    // 255 is the largest value a byte holds; 256 would turn into 0 in the cast below and give
    // another key without an error.
    if (!b || *b > 255)
      return unexpected(RecordError::corrupt("the stored account key's private half is not bytes"));
    out.data()[i] = static_cast<std::uint8_t>(*b);
  }
  return out;
}

expected<crypto::SecretBytes, RecordError> settings_key(BytesView stored_key_pair) {
  NV_TRY(crypto::SecretBytes priv, account_private_key(stored_key_pair));
  // The same stored pair gives the same key every time, so a setting sealed on one device opens on
  // another that holds the pair.
  return crypto::hkdf_sha256({}, priv.view(), to_bytes(kSettingsKeyInfo), kSettingsKeySize);
}

expected<Bytes, RecordError> seal_setting(const crypto::Ed25519KeyPair& account_key, BytesView settings_key,
                                          BytesView text) {
  auto sig = crypto::ed25519_sign(account_key.seed, setting_signed_message(text));
  if (!sig) {
    return unexpected(RecordError::crypto(std::string("the setting could not be signed: ") +
                                          std::string(crypto::error_text(sig.error()))));
  }
  const std::string_view text_view(reinterpret_cast<const char*>(text.data()), text.size());
  // JSON strings hold Unicode text, so other bytes could not be relied on to read back as the text
  // that was signed.
  if (!is_valid_utf8(text_view)) {
    return unexpected(RecordError::invalid("the setting is not JSON text: the text is not valid UTF-8"));
  }
  json::Value body;
  body.set("setting", text_view);
  body.set("sig", hex_encode(*sig));
  const std::string plain = json::write(body, json::KeyOrder::sorted);
  if (settings_key.size() != kSettingsKeySize)
    return unexpected(RecordError::invalid("the settings key is not 32 bytes"));
  // The key is the same for each setting of the account, so the nonce must be new every time:
  // AES-GCM loses its protection when a nonce repeats under one key.
  auto nonce = crypto::random_bytes(kNonceSize);
  if (!nonce) {
    return unexpected(RecordError::system("the system's random source failed: getrandom gave no bytes"));
  }
  Bytes sealed = crypto::aes_gcm_seal(settings_key, *nonce, {}, to_bytes(plain));
  return concat(*nonce, sealed);
}

expected<std::string, RecordError> open_setting(BytesView account_public_key, BytesView settings_key,
                                                std::string_view name, BytesView sealed) {
  // 12 and 16 make 28 bytes the least, so a body of 27 is refused. The check must come before the
  // nonce is cut off the front below.
  if (sealed.size() < kNonceSize + kTagSize) {
    return setting_refused(
        name, "the body is " + std::to_string(sealed.size()) + " bytes, too short to hold a nonce and a tag");
  }
  if (settings_key.size() != kSettingsKeySize)
    return unexpected(RecordError::invalid("the settings key is not 32 bytes"));
  auto plain = crypto::aes_gcm_open(settings_key, sealed.first(kNonceSize), {}, sealed.subspan(kNonceSize));
  if (!plain)
    return setting_refused(name,
                           "the body does not open (it is another account's setting, or its bytes changed)");
  auto body = json::parse(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
  if (!body) return setting_refused(name, "the opened body is not JSON: " + body.error());
  const json::Value* setting = body->find("setting");
  if (!setting || !setting->if_string()) return setting_refused(name, "the body carries no setting");
  const json::Value* sig_value = body->find("sig");
  std::optional<Bytes> sig;
  if (sig_value && sig_value->if_string()) sig = settings_hex_decode(*sig_value->if_string());
  if (!sig) return setting_refused(name, "the body's signature is missing or not hex");
  // The signature covers the text as decoded from the JSON, the same bytes seal_setting signed,
  // not its escaped form in the body.
  if (!verify_setting_signature(account_public_key, *setting->if_string(), *sig)) {
    return setting_refused(name, "the signature is not this account key's");
  }
  return *setting->if_string();
}

bool verify_setting_signature(BytesView account_public_key, std::string_view text, BytesView signature) {
  return crypto::ed25519_verify(account_public_key, setting_signed_message(to_bytes(text)), signature);
}

std::optional<Bytes> settings_hex_decode(std::string_view text) { return hex_decode(text); }

}  // namespace nolvane::core::records
