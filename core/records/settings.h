// Synced settings as the relay keeps them: each setting text signed with the
// account key and sealed with AES-256-GCM under a key only holders of the
// account key can derive, so the relay can neither read nor forge them.
//
// Sealed setting: nonce (12) ‖ ciphertext ‖ tag (16) of the body
// {"setting":<text>,"sig":<hex>}, no associated data.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/record_error.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"

namespace nolvane::core::records {

inline constexpr std::string_view kSettingSignatureLabel = "nolvane setting v1:";
inline constexpr std::string_view kSettingsKeyInfo = "nolvane settings v1";
inline constexpr std::size_t kSettingsKeySize = 32;

// The private half of a stored account key pair: the JSON member `private`,
// an array of byte values. Corrupt errors: "the stored account key is damaged: …",
// "the stored account key has no private half", "the stored account key's
// private half is not bytes".
[[nodiscard]] expected<crypto::SecretBytes, RecordError> account_private_key(BytesView stored_key_pair);

// HKDF-SHA256 (no salt) of the private half with info "nolvane settings v1", 32 bytes.
[[nodiscard]] expected<crypto::SecretBytes, RecordError> settings_key(BytesView stored_key_pair);

// Signs and seals a setting text; a fresh nonce every time. Invalid for text
// that is not UTF-8 or a key of the wrong size, Crypto when signing fails,
// System when the random source does.
[[nodiscard]] expected<Bytes, RecordError> seal_setting(const crypto::Ed25519KeyPair& account_key,
                                                        BytesView settings_key, BytesView text);

// Opens a sealed setting and checks its signature with the account public
// key; `name` only names the setting in refusals. Refused for anything about
// the sealed bytes, Invalid for a key of the wrong size.
[[nodiscard]] expected<std::string, RecordError> open_setting(BytesView account_public_key,
                                                              BytesView settings_key, std::string_view name,
                                                              BytesView sealed);

bool verify_setting_signature(BytesView account_public_key, std::string_view text, BytesView signature);

// Hex of either case, two digits a byte; nothing for odd length or another character.
std::optional<Bytes> settings_hex_decode(std::string_view text);

}  // namespace nolvane::core::records
