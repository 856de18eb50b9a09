#include "crypto/secret.h"

#include <openssl/crypto.h>

#include <ostream>

namespace nolvane::crypto {

void wipe(std::span<std::uint8_t> bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

bool constant_time_equal(BytesView a, BytesView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void PrintTo(const SecretBytes&, std::ostream* out) { *out << kSecretPlaceholder; }

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  return constant_time_equal(a.view(), b.view());
}

}  // namespace nolvane::crypto
