/*
 * Makes recovery keys, converts them to and from the text a person types, and derives the backup
 * key that is kept in the store. A new key goes from random bytes to a derived backup key, into
 * the setting, and only then out as text. Typed text takes the way back through the parser and the
 * same derivation, so both ends must agree on the alphabet and the info text.
 */
#include "core/backup/recovery_key.h"

#include <stdexcept>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/backup/folder.h"
#include "core/store/identity.h"
#include "core/store/settings.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace nolvane::core::backup {

namespace {

// Used only to test whether a symbol is allowed; the values come from the Base32 functions. I, L
// and O are absent but are replaced before the lookup, so U is the one ASCII letter refused.
constexpr std::string_view kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
// Other text here gives another backup key for the same recovery key, and existing heads would not
// open.
constexpr std::string_view kBackupKeyInfo = "nolvane backup v1";

}  // namespace

RecoveryKey new_recovery_key_bytes() {
  crypto::SecretBytes bytes(kRecoveryKeySize);
  if (!crypto::fill_random(bytes.span())) {
    throw std::runtime_error("the system's random source failed; no recovery key can be made");
  }
  return RecoveryKey{std::move(bytes)};
}

std::string format_recovery_key(const RecoveryKey& key) {
  // 160 bits are exactly 32 symbols: no padding bits.
  std::string symbols = base32_encode(key.bytes.view());
  std::string out;
  // 32 symbols and 7 hyphens. With the room reserved, growing the string leaves no partial copies
  // of the key in freed memory.
  out.reserve(39);
  for (std::size_t i = 0; i < symbols.size(); ++i) {
    if (i > 0 && i % 4 == 0) out.push_back('-');
    out.push_back(symbols[i]);
  }
  crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(symbols.data()), symbols.size()));
  return out;
}

expected<RecoveryKey, std::string> parse_recovery_key(std::string_view text) {
  std::string symbols;
  // Each symbol comes from at least one byte of text, so the string never moves and the wipe
  // reaches its only buffer.
  symbols.reserve(text.size());
  const auto wipe_symbols = [&symbols] {
    crypto::wipe(std::span(reinterpret_cast<std::uint8_t*>(symbols.data()), symbols.size()));
  };
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto c = next_utf8(text, pos);
    char32_t ch = c.value_or(U'\uFFFD');
    if (ch == U' ' || ch == U'-') continue;
    if (ch >= U'a' && ch <= U'z') ch = ch - U'a' + U'A';
    // Kept apart from ch so that an error shows the typed letter, upper-cased: "o" is read as 0,
    // while "u" is reported as U.
    const char32_t read_as = ch == U'I' || ch == U'L' ? U'1' : ch == U'O' ? U'0' : ch;
    // The range test must come before the cast: U+0141 cut to one byte would be 0x41 and pass as
    // A.
    if (read_as >= 128 || kAlphabet.find(static_cast<char>(read_as)) == std::string_view::npos) {
      wipe_symbols();
      std::string shown;
      append_utf8(shown, ch);
      return unexpected(shown + " is not a recovery key character");
    }
    symbols.push_back(static_cast<char>(read_as));
  }
  if (symbols.size() != 32) {
    wipe_symbols();
    // Wiping overwrites the characters but keeps the length, so the count is still right here.
    return unexpected("a recovery key is 32 characters, but this one has " + std::to_string(symbols.size()));
  }
  auto bytes = base32_decode(symbols);
  wipe_symbols();
  // 32 alphabet symbols always decode to 20 bytes with no leftover bits.
  if (!bytes || bytes->size() != kRecoveryKeySize) throw std::logic_error("32 symbols decode to 20 bytes");
  return RecoveryKey{crypto::SecretBytes(std::move(*bytes))};
}

crypto::SecretBytes backup_key_from_recovery(const RecoveryKey& key) {
  return crypto::hkdf_sha256({}, key.bytes.view(), to_bytes(kBackupKeyInfo), 32);
}

expected<std::optional<crypto::SecretBytes>, BackupError> read_backup_key(const store::Store& store) {
  auto value = store::setting(store, kBackupKeySetting);
  if (!value) return unexpected(BackupError::store(std::move(value.error())));
  // An absent setting is a success holding an empty optional, so callers check both levels.
  if (!*value) return std::optional<crypto::SecretBytes>();
  const std::string* text = (*value)->if_string();
  if (!text) return unexpected(BackupError::head_damaged("the backup.key setting is not text"));
  NV_TRY(crypto::SecretBytes key, hex_key_32(*text, "backup.key setting"));
  return std::optional<crypto::SecretBytes>(std::move(key));
}

expected<Bytes, BackupError> store_backup_key(store::Store& store, BytesView backup_key) {
  // The setting's JSON holds the key text; no other plain copy is made.
  const crypto::SecretBytes hex = hex_secret(backup_key);
  auto sealed = store::put_setting(store, kBackupKeySetting, json::Value(secret_text(hex)));
  if (!sealed) return unexpected(BackupError::store(std::move(sealed.error())));
  return std::move(*sealed);
}

expected<NewRecoveryKey, BackupError> make_recovery_key(store::Store& store) {
  auto account = store::account_public_key(store);
  if (!account) return unexpected(BackupError::store(std::move(account.error())));
  if (!*account) return unexpected(BackupError::no_account_key());
  const RecoveryKey key = new_recovery_key_bytes();
  const crypto::SecretBytes backup_key = backup_key_from_recovery(key);
  // Stored before the text is returned: if this fails, nobody is shown a recovery key that the
  // store does not use.
  NV_TRY(Bytes sealed, store_backup_key(store, backup_key.view()));
  return NewRecoveryKey{format_recovery_key(key), std::move(sealed)};
}

}  // namespace nolvane::core::backup
