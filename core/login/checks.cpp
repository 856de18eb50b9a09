#include "core/login/checks.h"

#include <string>

#include "base/encoding.h"
#include "core/records/names.h"

namespace nolvane::core::login {

expected<void, net::NetError> check_person_id(std::string_view text) {
  if (text.size() == 32 && is_lower_hex(text)) return {};
  return unexpected(net::NetError::unexpected("the server answered a person that is not 32 hex characters: " +
                                              std::string(text)));
}

expected<void, net::NetError> check_login_nickname(std::string_view text) {
  if (records::nickname_fits_rule(text)) return {};
  return unexpected(net::NetError::unexpected("the server answered a nickname that does not fit the rule: " +
                                              std::string(text)));
}

expected<Bytes, net::NetError> check_account_key_hex(std::string_view text) {
  // Length and alphabet first: nothing is decoded from a text that fails.
  if (text.size() == 64 && is_lower_hex(text)) {
    if (auto key = hex_decode_lower(text)) return std::move(*key);
  }
  return unexpected(net::NetError::unexpected(
      "the server answered an account key that is not 32 bytes of lower-case hex: " + std::string(text)));
}

}  // namespace nolvane::core::login
