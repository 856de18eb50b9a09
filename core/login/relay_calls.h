// The sign-in and sign-up calls to the relay over plain HTTP (POST with a JSON
// body and the protocol header), outside the WebSocket connection, and the
// reading of their answers. Every call makes its own net::HttpClient and
// blocks its thread for at most the client's 30-second limit; no call retries.
// Tokens in the answers are SecretText and never appear in an error text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/login/secret_text.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/net/http.h"

namespace nolvane::core::login {

// ---- What the relay answers ----

// The answer to "/auth/start".
struct StartAnswer {
  std::string login;                // the relay's id of this sign-in
  std::string url;                  // the provider's authorisation address
  std::optional<std::string> code;  // a hand-over code given at once
  bool operator==(const StartAnswer&) const = default;
};

// A session of an existing person.
struct Session {
  SecretText session;
  std::string person;    // 32 lower-case hex characters
  std::string nickname;  // fits the nickname rule
  Bytes account_key;     // 32 bytes
  bool operator==(const Session&) const = default;
};

// A sign-up waiting for its nickname; the sign-up call completes it.
struct Signup {
  SecretText signup;
  std::string email;
  bool operator==(const Signup&) const = default;
};

using LoginOutcome = std::variant<Session, Signup>;

// One reading of an "/auth/result" answer.
struct Waiting {
  bool operator==(const Waiting&) const = default;
};
struct Forbidden {  // 403 to a call without a hand-over code
  bool operator==(const Forbidden&) const = default;
};
struct NotYourLogin {  // 403 to a call with a hand-over code
  bool operator==(const NotYourLogin&) const = default;
};
struct Failed {  // the relay's "error" text
  std::string text;
  bool operator==(const Failed&) const = default;
};
using AuthResultAnswer = std::variant<Waiting, Forbidden, NotYourLogin, Failed, LoginOutcome>;

// The answer to "/signup".
struct SignupAnswer {
  std::string person;
  std::string nickname;
  SecretText session;
  // Why the relay signed up without the invitation given, when it did.
  std::optional<std::string> invitation_not_used;
  bool operator==(const SignupAnswer&) const = default;
};

struct SignupRequest {
  SecretText signup;                      // the token of the waiting sign-up
  std::string nickname;                   // checked by the caller
  Bytes account_key;                      // the account's public key, 32 bytes
  std::optional<std::string> invitation;  // an invitation code; empty counts as none
};

// ---- The calls ----

// POST {server}/auth/start with `body` (the caller builds it).
[[nodiscard]] expected<StartAnswer, net::NetError> start_auth(std::string_view server,
                                                              const json::Value& body);

// POST {server}/auth/result with the login id, the verifier and, when given,
// the hand-over code.
[[nodiscard]] expected<AuthResultAnswer, net::NetError> poll_auth_result(
    std::string_view server, std::string_view login, std::string_view verifier,
    std::optional<std::string_view> code);

// One poll_auth_result with the code, which must end the sign-in: Waiting or
// Forbidden is Unexpected "the server is still waiting after the hand-over
// code", NotYourLogin Refused "this is not your login", Failed Refused with the
// relay's text.
[[nodiscard]] expected<LoginOutcome, net::NetError> finish_auth_with_code(std::string_view server,
                                                                          std::string_view login,
                                                                          std::string_view verifier,
                                                                          std::string_view code);

// POST {server}/signup; 409 is refused with the relay's reason, 403 with
// why the invitation admits nobody (used, taken back, expired, or "that
// invitation is not valid") or "this server needs an invitation to sign up",
// 401 with "this sign-up has expired; log in again", any other status but
// 200 with "the server answered {status}: {reason}". `quitting`, when
// given, is asked while the call waits: true ends it at once.
[[nodiscard]] expected<SignupAnswer, net::NetError> sign_up(std::string_view server,
                                                            const SignupRequest& request,
                                                            std::function<bool()> quitting = {});

// ---- Reading answers (what the calls use; exposed for tests) ----

[[nodiscard]] expected<StartAnswer, net::NetError> read_start_answer(const net::HttpAnswer& reply);
[[nodiscard]] expected<AuthResultAnswer, net::NetError> read_auth_result(const net::HttpAnswer& reply,
                                                                         bool code_sent);
[[nodiscard]] expected<SignupAnswer, net::NetError> read_signup_answer(const net::HttpAnswer& reply,
                                                                       std::string_view sent_nickname,
                                                                       bool invitation_sent);

// The status number with its standard reason phrase ("500 Internal Server
// Error"); the number alone for a status without one.
std::string status_with_reason(long status);

// The relay client's address rule and refusal reason serve sign-in too.
using net::error_reason_from_body;
using net::normalize_server_address;

// A copy of `value` in which every member named "session", "signup" or
// "accountKey", at any depth, holds "(removed)" instead of its value: for
// quoting an answer in an error text.
json::Value without_tokens(const json::Value& value);

}  // namespace nolvane::core::login
