// The relay's plain HTTP calls (sign-in, sign-up, device publication,
// account changes), kept free of the HTTP library so they can be tested
// directly.
#pragma once

#include <string>
#include <string_view>

#include "relay/relay.h"

namespace nolvane::relay {

struct HttpRequest {
  std::string method;         // "GET", "POST", ...
  std::string target;         // path and raw query
  std::string protocol;       // the nolvane-protocol header, empty when absent
  std::string authorization;  // the authorization header
  std::string body;
  std::string peer;  // the client's address, for rate limits
};

struct HttpAnswer {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string location;                 // for redirects
  std::string content_range;            // for 206 and 416 transfer answers
  std::string content_security_policy;  // for pages a browser shows
};

HttpAnswer handle_http(Relay& relay, const HttpRequest& request);

// A JSON answer {"error": text} with `status`.
HttpAnswer error_answer(int status, std::string_view text);

// Bearer and transfer tokens are kept only as their SHA-256, so a copy of
// the database lets nobody act as a person or take a transfer.
std::string token_key(std::string_view token);

// The new computer's upgrade to /pair?person=&pairing=: status 0 with the
// person and pairing when its session may join, else the refusal's status
// and error text.
struct PairUpgrade {
  int status = 0;
  std::string error;
  std::string person;
  std::string pairing;
};
PairUpgrade check_pair_upgrade(Relay& relay, const HttpRequest& request);

// The refusal of sign-in when the relay has no provider.
inline constexpr std::string_view kNoSignInProvider = "this relay has no sign-in provider configured";

// The value of `key` in a raw query, without percent-decoding (identities
// travel unescaped); empty when absent.
std::string query_value(std::string_view target, std::string_view key);
std::string_view path_of(std::string_view target);

}  // namespace nolvane::relay
