// Short forms of digests: the hex SHA-256 of a text and the fingerprint that
// names an account key in room messages and on screens.
#pragma once

#include <string>
#include <string_view>

#include "base/bytes.h"

namespace nolvane::core::records {

inline constexpr std::size_t kKeyFingerprintLength = 20;

// SHA-256 of `bytes` as 64 lower-case hexadecimal characters.
std::string sha256_hex(BytesView bytes);
std::string sha256_hex(std::string_view text);

// The first 10 bytes of SHA-256 of the key as 20 lower-case hexadecimal characters.
std::string key_fingerprint(BytesView key);

// Exactly 20 characters, each "0"-"9" or "a"-"f".
bool is_key_fingerprint(std::string_view text);

}  // namespace nolvane::core::records
