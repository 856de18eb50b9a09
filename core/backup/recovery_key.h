// The recovery key: 20 random bytes a person writes down once, shown as 32
// Crockford Base32 symbols in 8 groups of 4 ("XXXX-XXXX-…", 39
// characters). The backup key that seals every head of the account is
// HKDF-SHA256 of it (no salt, info "nolvane backup v1", 32 bytes) and
// travels between the account's computers as the synced setting
// "backup.key", a JSON string of 64 lower-case hex characters. The
// recovery key itself is never stored.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/backup/error.h"
#include "core/store/store.h"
#include "crypto/secret.h"

namespace nolvane::core::backup {

inline constexpr std::size_t kRecoveryKeySize = 20;
inline constexpr std::string_view kBackupKeySetting = "backup.key";

struct RecoveryKey {
  crypto::SecretBytes bytes;  // 20 bytes
};

// 20 bytes from the system's random source; a failing source throws,
// ending the task (no key can be made without it).
RecoveryKey new_recovery_key_bytes();
std::string format_recovery_key(const RecoveryKey& key);
// Skips " " and "-" only; upper-cases ASCII letters; reads I and L as 1, O
// as 0. Fails "{c} is not a recovery key character" at the first other
// character, before "a recovery key is 32 characters, but this one has {n}".
[[nodiscard]] expected<RecoveryKey, std::string> parse_recovery_key(std::string_view text);
crypto::SecretBytes backup_key_from_recovery(const RecoveryKey& key);

// "backup.key" as 32 bytes; none when absent. HeadDamaged "the backup.key
// setting is not text", or hex_key_32's texts with the label "backup.key
// setting"; Store.
[[nodiscard]] expected<std::optional<crypto::SecretBytes>, BackupError> read_backup_key(
    const store::Store& store);

// Stores the backup key as "backup.key" and gives the sealed setting for
// the relay; Store on failure.
[[nodiscard]] expected<Bytes, BackupError> store_backup_key(store::Store& store, BytesView backup_key);

struct NewRecoveryKey {
  std::string text;      // shown once, kept nowhere
  Bytes sealed_setting;  // what put_setting gave, for the relay
};
// A new recovery key whose backup key replaces "backup.key". NoAccountKey
// without an account key ("backup.key" untouched); Store.
[[nodiscard]] expected<NewRecoveryKey, BackupError> make_recovery_key(store::Store& store);

}  // namespace nolvane::core::backup
