// What the login tests' relays answer about the person signing in.
#pragma once

#include <string>

namespace nolvane::core::login::testing {

inline const std::string kPerson = "0123456789abcdef0123456789abcdef";
inline const std::string kKeyHex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

}  // namespace nolvane::core::login::testing
