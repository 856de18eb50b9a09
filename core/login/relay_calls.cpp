/*
 * Turns the steps of a sign-in or sign-up into JSON POSTs, and each reply into a typed answer or a
 * NetError. A call builds its body, hands it to post and gives the reply to the matching read
 * function, which looks at the status before it parses the body. The readers touch no network, so
 * they also run on a made-up HttpAnswer. Nothing is kept between calls: the caller carries the
 * login id, the verifier and the sign-up token from one step to the next.
 */
#include "core/login/relay_calls.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <functional>
#include <utility>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/login/checks.h"
#include "core/net/transfers.h"

namespace nolvane::core::login {
namespace {

using net::HttpAnswer;
using net::NetError;

// The protocol header every relay call carries, as on the WebSocket.
constexpr std::string_view kProtocolHeader = "nolvane-protocol";

// A value that is not an object gives null just as an absent key does, so an answer like ["L"]
// reads as one without members.
const json::Value* member(const json::Value& object, std::string_view key) {
  return object.if_object() != nullptr ? object.find(key) : nullptr;
}

// Absent, null and non-text members all come back as null, so "url":null is handled like no url.
// The pointer leads into the parsed answer; callers copy the text while that value is alive.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = member(object, key);
  return v != nullptr ? v->if_string() : nullptr;
}

// The body can hold any bytes, so it is made valid UTF-8 before a reason is taken from it for the
// error text.
NetError refusal(const HttpAnswer& reply) {
  return NetError::refused(fmt::format("the server answered {}: {}", status_with_reason(reply.status),
                                       error_reason_from_body(utf8_lossy(reply.body))));
}

// A body that does not parse, such as an HTML page, counts as a failed connection. JSON without
// the wanted members is left to the readers, which call it unexpected.
expected<json::Value, NetError> json_body(const HttpAnswer& reply) {
  auto value = json::parse(reply.body);
  if (!value)
    return unexpected(NetError::connection_failed("the server's answer is not JSON: " + value.error()));
  return std::move(*value);
}

expected<HttpAnswer, NetError> post(std::string_view server, std::string_view path, const json::Value& body,
                                    std::function<bool()> quitting = {}) {
  NV_TRY(const std::string base, normalize_server_address(server));
  NV_TRY(net::HttpClient client, net::HttpClient::make());
  if (quitting) client.set_quitting(std::move(quitting));
  // Sorted keys keep the body's text independent of the order in which the caller set the members.
  return client.post(base + std::string(path), json::write(body, json::KeyOrder::sorted),
                     {{"content-type", "application/json"},
                      {std::string(kProtocolHeader), std::to_string(net::kProtocolVersion)},
                      // curl would otherwise wait for "100 Continue" on larger bodies
                      {"expect", ""}});
}

}  // namespace

// ---- Reading ----

expected<StartAnswer, NetError> read_start_answer(const HttpAnswer& reply) {
  if (reply.status != 200) return unexpected(refusal(reply));
  NV_TRY(const json::Value answer, json_body(reply));
  StartAnswer start;
  const std::string* login = text_member(answer, "login");
  if (login == nullptr) return unexpected(NetError::unexpected("the auth/start answer has no login"));
  const std::string* url = text_member(answer, "url");
  if (url == nullptr) return unexpected(NetError::unexpected("the auth/start answer has no url"));
  start.login = *login;
  start.url = *url;
  // The code is optional, so one that is not text is dropped and the answer still succeeds.
  if (const std::string* code = text_member(answer, "code")) start.code = *code;
  return start;
}

// The order of the tests decides what a mixed answer means: 403, other statuses, waiting, error,
// session, sign-up. {"waiting":true,"error":"e"} is therefore Waiting, not Failed.
expected<AuthResultAnswer, NetError> read_auth_result(const HttpAnswer& reply, bool code_sent) {
  // Decided before the body is parsed, so a 403 with a broken body still gets its meaning from
  // code_sent alone.
  if (reply.status == 403) {
    if (code_sent) return NotYourLogin{};
    return Forbidden{};
  }
  if (reply.status != 200) return unexpected(refusal(reply));
  NV_TRY(const json::Value answer, json_body(reply));

  // Only a JSON true stops here; {"waiting":false,"error":"e"} goes on and becomes Failed.
  if (const json::Value* waiting = member(answer, "waiting");
      waiting != nullptr && waiting->if_bool() == true) {
    return Waiting{};
  }
  if (const std::string* error = text_member(answer, "error")) return Failed{*error};

  const std::string* person = text_member(answer, "person");
  const std::string* nickname = text_member(answer, "nickname");
  const std::string* session = text_member(answer, "session");
  // All three must be text. With "person":7 this branch is skipped, and a signup and email beside
  // it can still make a Signup.
  if (person != nullptr && nickname != nullptr && session != nullptr) {
    NV_TRY_VOID(check_person_id(*person));
    NV_TRY_VOID(check_login_nickname(*nickname));
    // Looked up only once the rest is known to be a session, so a missing key gets its own message
    // instead of the general one at the end.
    const std::string* key_hex = text_member(answer, "accountKey");
    if (key_hex == nullptr)
      return unexpected(NetError::unexpected("the auth/result answer has no account key"));
    NV_TRY(Bytes account_key, check_account_key_hex(*key_hex));
    return LoginOutcome(Session{SecretText(*session), *person, *nickname, std::move(account_key)});
  }

  const std::string* signup = text_member(answer, "signup");
  const std::string* email = text_member(answer, "email");
  if (signup != nullptr && email != nullptr) return LoginOutcome(Signup{SecretText(*signup), *email});

  // Quoted for the person to report; the tokens of a half-formed answer must
  // not travel along into screens and logs.
  return unexpected(
      NetError::unexpected("the auth/result answer is not waiting, an error, a session or a sign-up: " +
                           json::write(without_tokens(answer))));
}

namespace {

// The relay's words for an invitation that admits nobody; anything else it
// says is not shown.
std::string invitation_refusal_text(std::string_view said) {
  // The match is exact, and what is returned is the literal from this list. "whatever" ends as
  // "that invitation is not valid".
  for (std::string_view known : {"this invitation was already used", "this invitation was taken back",
                                 "this invitation has expired"}) {
    if (said == known) return std::string(known);
  }
  return "that invitation is not valid";
}

std::string invitation_refusal(const HttpAnswer& reply) {
  return invitation_refusal_text(error_reason_from_body(utf8_lossy(reply.body)));
}

}  // namespace

expected<SignupAnswer, NetError> read_signup_answer(const HttpAnswer& reply, std::string_view sent_nickname,
                                                    bool invitation_sent) {
  // Only 200 goes on to the body; even 201 is a refusal. For 401, and for 403 when no invitation
  // was sent, the text is fixed and the body is not read.
  switch (reply.status) {
    case 200:
      break;
    case 409:
      return unexpected(NetError::refused(error_reason_from_body(utf8_lossy(reply.body))));
    case 403:
      return unexpected(NetError::refused(invitation_sent ? invitation_refusal(reply)
                                                          : "this server needs an invitation to sign up"));
    case 401:
      return unexpected(NetError::refused("this sign-up has expired; log in again"));
    default:
      return unexpected(refusal(reply));
  }
  NV_TRY(const json::Value answer, json_body(reply));
  const std::string* person = text_member(answer, "person");
  if (person == nullptr) return unexpected(NetError::unexpected("the signup answer has no person"));
  if (person->empty())
    return unexpected(NetError::unexpected("the server answered a sign-up without an account id"));
  NV_TRY_VOID(check_person_id(*person));
  const std::string* nickname = text_member(answer, "nickname");
  if (nickname == nullptr) return unexpected(NetError::unexpected("the signup answer has no nickname"));
  // Equality stands in for check_login_nickname here, because the caller has already checked the
  // nickname it sent.
  if (*nickname != sent_nickname) {
    return unexpected(NetError::unexpected(
        fmt::format("the server answered the nickname {}, not the one sent ({})", *nickname, sent_nickname)));
  }
  const std::string* session = text_member(answer, "session");
  if (session == nullptr) return unexpected(NetError::unexpected("the signup answer has no session"));
  SignupAnswer out{*person, *nickname, SecretText(*session), std::nullopt};
  // The sign-up has succeeded at this point; the reason only goes along with it, through the same
  // filter as a 403 text.
  if (const std::string* why = text_member(answer, "invitationNotUsed"))
    out.invitation_not_used = invitation_refusal_text(*why);
  return out;
}

// ---- Calls ----

expected<StartAnswer, NetError> start_auth(std::string_view server, const json::Value& body) {
  NV_TRY(const HttpAnswer reply, post(server, "/auth/start", body));
  return read_start_answer(reply);
}

expected<AuthResultAnswer, NetError> poll_auth_result(std::string_view server, std::string_view login,
                                                      std::string_view verifier,
                                                      std::optional<std::string_view> code) {
  json::Value body;
  body.set("login", login);
  body.set("verifier", verifier);
  // Without a code the member is left out, not sent as null. The same has_value() later tells
  // read_auth_result how to read a 403.
  if (code) body.set("code", *code);
  NV_TRY(const HttpAnswer reply, post(server, "/auth/result", body));
  return read_auth_result(reply, code.has_value());
}

expected<LoginOutcome, NetError> finish_auth_with_code(std::string_view server, std::string_view login,
                                                       std::string_view verifier, std::string_view code) {
  // A code is always passed, so a 403 arrives as NotYourLogin; Forbidden still needs a case
  // because std::visit must cover every alternative.
  NV_TRY(AuthResultAnswer answer, poll_auth_result(server, login, verifier, code));
  struct Visit {
    expected<LoginOutcome, NetError> operator()(Waiting) const { return still_waiting(); }
    expected<LoginOutcome, NetError> operator()(Forbidden) const { return still_waiting(); }
    expected<LoginOutcome, NetError> operator()(NotYourLogin) const {
      return unexpected(NetError::refused("this is not your login"));
    }
    // The non-const references let the text and the outcome be moved out; they bind because answer
    // is a non-const local.
    expected<LoginOutcome, NetError> operator()(Failed& failed) const {
      return unexpected(NetError::refused(std::move(failed.text)));
    }
    expected<LoginOutcome, NetError> operator()(LoginOutcome& outcome) const { return std::move(outcome); }
    static expected<LoginOutcome, NetError> still_waiting() {
      return unexpected(NetError::unexpected("the server is still waiting after the hand-over code"));
    }
  };
  return std::visit(Visit{}, answer);
}

expected<SignupAnswer, NetError> sign_up(std::string_view server, const SignupRequest& request,
                                         std::function<bool()> quitting) {
  // One flag decides both whether the invitation is sent and how a 403 is worded, so an empty code
  // leads to "this server needs an invitation to sign up".
  const bool with_invitation = request.invitation.has_value() && !request.invitation->empty();
  json::Value body;
  body.set("signup", request.signup.reveal());
  body.set("nickname", request.nickname);
  body.set("accountKey", hex_encode(request.account_key));
  if (with_invitation) body.set("invitation", *request.invitation);
  NV_TRY(const HttpAnswer reply, post(server, "/signup", body, std::move(quitting)));
  return read_signup_answer(reply, request.nickname, with_invitation);
}

// ---- Helpers ----

std::string status_with_reason(long status) {
  const auto phrase = net::standard_reason_phrase(status);
  return phrase ? fmt::format("{} {}", status, *phrase) : std::to_string(status);
}

// Works on a copy and calls itself for nested objects and arrays; other values return unchanged.
json::Value without_tokens(const json::Value& value) {
  static constexpr std::array<std::string_view, 3> kTokenKeys = {"session", "signup", "accountKey"};
  json::Value copy = value;
  if (json::Object* object = copy.if_object()) {
    for (json::Member& m : *object) {
      // Keys must match exactly. The whole value is replaced without looking inside, so even an
      // object under "session" becomes "(removed)".
      if (std::find(kTokenKeys.begin(), kTokenKeys.end(), m.key) != kTokenKeys.end()) {
        m.value = json::Value("(removed)");
      } else {
        m.value = without_tokens(m.value);
      }
    }
  } else if (json::Array* array = copy.if_array()) {
    for (json::Value& element : *array) element = without_tokens(element);
  }
  return copy;
}

}  // namespace nolvane::core::login
