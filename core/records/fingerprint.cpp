#include "core/records/fingerprint.h"

#include "base/encoding.h"
#include "crypto/hash.h"

namespace nolvane::core::records {

std::string sha256_hex(BytesView bytes) { return hex_encode(crypto::sha256(bytes)); }

std::string sha256_hex(std::string_view text) { return sha256_hex(BytesView(to_bytes(text))); }

std::string key_fingerprint(BytesView key) {
  Bytes digest = crypto::sha256(key);
  return hex_encode(BytesView(digest).first(kKeyFingerprintLength / 2));
}

bool is_key_fingerprint(std::string_view text) {
  return text.size() == kKeyFingerprintLength && is_lower_hex(text);
}

}  // namespace nolvane::core::records
