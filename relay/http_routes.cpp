// HTTP calls: the sign-in with the built-in test provider, sign-up (with an
// invitation when one is given), POST /devices, and the account reset and
// deletion. File and blob transfers are served by files.h.
#include "relay/http_routes.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/encoding.h"
#include "crypto/hash.h"
#include "crypto/random.h"
#include "relay/directory.h"
#include "relay/files.h"
#include "relay/ids.h"
#include "relay/invites.h"
#include "relay/pairing.h"
#include "relay/person_scope.h"
#include "relay/requests.h"

namespace nolvane::relay {
namespace {

HttpAnswer ok_answer(const json::Value& body) {
  return HttpAnswer{200, json::write(body), "application/json", ""};
}

// The release the operator offers through --update-answer, or 204 for none.
HttpAnswer update_answer(const Relay& relay) {
  // The file is read anew for each call, so a changed answer is served without a restart. Its text
  // goes out unchanged; parsing it merely makes sure that a file which is missing, empty or cut
  // short gives a 500 instead of broken JSON.
  const std::string& file = relay.settings().update_answer_file;
  if (file.empty()) return HttpAnswer{204, "", "application/json", ""};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in || !json::parse(text.str())) return error_answer(500, "the update answer could not be read");
  return HttpAnswer{200, text.str(), "application/json", ""};
}

// The text is twice as long as the byte count, since each byte becomes two hex digits: 16 bytes
// give 32 characters, 32 give 64. Hex needs no escaping in a URL, a page or JSON, which the
// callers rely on.
std::string random_token(std::size_t bytes) {
  return hex_encode(crypto::random_bytes_or_throw(bytes, "the relay's random source failed"));
}

// A 32-byte SHA-256 hash encodes to 44 characters, the last one '='. Without it 43 remain, the
// length auth_start() demands of a challenge, so auth_result() can compare the two texts directly.
std::string base64url_nopad(BytesView bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return text;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      auto byte = hex_decode(text.substr(i + 1, 2));
      if (byte) {
        out.push_back(static_cast<char>((*byte)[0]));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i] == '+' ? ' ' : text[i]);
  }
  return out;
}

// A body holding a key twice is no object the relay reads.
std::optional<json::Value> body_object(const HttpRequest& request) {
  auto v = json::parse(request.body, json::DuplicateKeys::refuse);
  if (!v || !v->if_object() || !within_depth(*v, 8)) return std::nullopt;
  return std::move(*v);
}

// A missing key and a value that is not a string both give nothing, so callers refuse them with
// one answer.
std::optional<std::string> text_of(const json::Value& o, std::string_view key) {
  const auto* v = o.find(key);
  if (!v || !v->if_string()) return std::nullopt;
  return *v->if_string();
}

// The person of a valid bearer session, deleted people included.
std::optional<std::string> session_person(Relay& relay, const HttpRequest& request) {
  constexpr std::string_view kBearer = "Bearer ";
  if (!request.authorization.starts_with(kBearer)) return std::nullopt;
  // The sessions table holds the hash of a token and never its plain text, so the token is hashed
  // before the lookup. A session ends at the very millisecond of its expiry, since the query asks
  // for a later one.
  std::string token = request.authorization.substr(kBearer.size());
  return must(relay.db().query_optional<std::string>(
      "SELECT person FROM sessions WHERE token = ?1 AND expires > ?2", {token_key(token), relay.now()},
      [](const sqlite::Row& r) { return r.text(0); }));
}

bool person_deleted(Relay& relay, std::string_view person) {
  // deleted_at stays NULL while the account lives.
  auto row = must(relay.db().query_optional<std::optional<std::int64_t>>(
      "SELECT deleted_at FROM persons WHERE person = ?1", {person},
      [](const sqlite::Row& r) { return r.opt_integer(0); }));
  // Two levels of optional: no row at all, and a row whose deleted_at is NULL. An unknown person
  // counts as deleted, so callers refuse both.
  return !row || row->has_value();
}

// Runs inside the caller's transaction, and the session holds once the caller commits. The plain
// token exists only in the return value; what is stored is its hash, so it cannot be read back
// later.
std::string new_session(Relay& relay, std::string_view person) {
  std::string token = random_token(32);
  run(relay.db(), "INSERT INTO sessions (token, person, expires) VALUES (?1, ?2, ?3)",
      {token_key(token), person, relay.now() + relay.settings().session_keep_ms});
  return token;
}

// Every local client shares the loopback address, so it is not limited.
bool auth_rate_allows(Relay& relay, const HttpRequest& request) {
  if (request.peer == "127.0.0.1" || request.peer == "::1") return true;
  // auth_start() and signup() draw on the same allowance, because the key names the address and
  // not the call.
  return relay.take_rate("auth:" + request.peer, relay.settings().auth_calls_per_address,
                         relay.settings().rate_window_ms);
}

// Goes through the text once and writes to a new string, so the '&' of an inserted entity is not
// escaped again: "a<b&c" becomes "a&lt;b&amp;c". Both kinds of quotes are covered too, so the
// result can also stand inside an attribute.
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The page a browser gets for a join link, which is mailed or handed on to
// someone who may not have nolvane yet. It loads nothing: its one style
// block is allowed by its hash alone.
HttpAnswer join_page(Relay& relay, std::string_view code) {
  // The page's style block and the hash in its policy are both made from this one constant. The
  // two must stay byte for byte the same, or the browser ignores the style.
  static constexpr std::string_view kStyle =
      "body{font-family:sans-serif;max-width:36em;margin:3em auto;padding:0 1em;line-height:1.5}"
      "code{background:#eee;padding:.1em .3em;word-break:break-all}";
  int status = 200;
  std::string heading, body;
  // A bare "/join" brings an empty code, which is treated as unknown without a lookup.
  switch (code.empty() ? InvitationState::unknown : invitation_state(relay, code)) {
    case InvitationState::open:
      heading = "You are invited to nolvane";
      // The code, link and address are put into the markup as text, so each goes through
      // html_escaped(). Anything new that is inserted here needs the same.
      body =
          "<p>To join, install nolvane and sign in. When it asks for your nickname, paste this link, or "
          "just its code <code>" +
          html_escaped(code) + "</code>, into the Invitation field.</p><p><code>" +
          html_escaped(join_link(relay, code)) + "</code></p><p>This invitation is for the server <code>" +
          html_escaped(server_address(relay)) +
          "</code>: on the sign-in screen, choose \"Use another server\" and type that address, unless "
          "it is already the one shown.</p>";
      break;
    case InvitationState::used:
      // 410 marks a code the relay knows but that no longer works; 404 further down is for one it
      // has never seen.
      status = 410;
      heading = "This invitation was already used";
      break;
    case InvitationState::taken_back:
      status = 410;
      heading = "This invitation was taken back";
      break;
    case InvitationState::expired:
      status = 410;
      heading = "This invitation has expired";
      break;
    case InvitationState::unknown:
      status = 404;
      heading = "This invitation is not known here";
      break;
  }
  if (status != 200) body = "<p>Ask the person who invited you for a new invitation.</p>";
  std::string page =
      "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
      "content=\"width=device-width\"><title>" +
      heading + " - nolvane</title><style>" + std::string(kStyle) + "</style></head><body><h1>" + heading +
      "</h1>" + body + "</body></html>";
  HttpAnswer answer{status, std::move(page), "text/html; charset=utf-8", ""};
  // Everything is forbidden except a style whose SHA-256 matches. The policy wants that hash in
  // ordinary padded base64, hence base64_encode() and not the URL form used for challenges.
  answer.content_security_policy = "default-src 'none'; style-src 'sha256-" +
                                   base64_encode(crypto::sha256(to_bytes(kStyle))) +
                                   "'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return answer;
}

// First step of a sign-in. It stores the app's challenge and local port under a new login id and
// returns the page to open in the browser. provider_done() later adds the e-mail address and a
// code to that row, and auth_result() trades the login for a session or a sign-up token once the
// app shows the verifier behind the challenge.
HttpAnswer auth_start(Relay& relay, const HttpRequest& request) {
  if (!auth_rate_allows(relay, request)) return error_answer(429, "slow down; try again in a moment");
  auto body = body_object(request);
  if (!body) return error_answer(400, "the body is not a JSON object");
  auto provider = text_of(*body, "provider");
  auto challenge = text_of(*body, "challenge");
  // 0 for a missing or non-integer port, which the range check refuses.
  const auto* port_value = body->find("port");
  const std::int64_t port = port_value ? port_value->if_int64().value_or(0) : 0;
  if (!provider || (*provider != "google" && *provider != "github"))
    return error_answer(400, "unknown provider");
  // 43 URL-safe characters are an unpadded base64url SHA-256 hash. A challenge of any other form
  // could never equal what auth_result() computes, so it is refused before a login is stored.
  if (!challenge || challenge->size() != 43 || !is_url_safe_id(*challenge))
    return error_answer(400, "the challenge is not a PKCE challenge");
  if (port < 1 || port > 65535) return error_answer(400, "the port is not a port");
  std::string login = random_token(16);
  auto tx = begin_write(relay.db());
  run(relay.db(),
      "INSERT INTO logins (login, provider, challenge, port, expires) VALUES (?1, ?2, ?3, ?4, ?5)",
      {login, *provider, *challenge, port, relay.now() + relay.settings().login_keep_ms});
  commit(tx);
  // The path is appended as it is, so public_url must not end in a '/'. The login id travels as
  // "state" through the page and its form, and comes back to provider_done().
  std::string url = relay.settings().public_url + "/auth/provider/" + *provider + "?state=" + login;
  return ok_answer(json::Object{{"login", login}, {"url", url}});
}

// The built-in provider page: a form asking for an e-mail address, standing
// in for the Google and GitHub pages.
HttpAnswer provider_page(Relay& relay, const HttpRequest& request) {
  std::string login = query_value(request.target, "state");
  // The login id is written into the form without escaping, so this check is what keeps quotes and
  // markup out of it. The path needs none, since handle_http() lets just two exact paths through
  // to here.
  if (!is_url_safe_id(login)) return error_answer(404, "no such login");
  // The form submits to this page's own path with "/done" added, which handle_http() routes to
  // provider_done().
  std::string page = "<!doctype html><html><body><form method=\"get\" action=\"" +
                     std::string(path_of(request.target)) +
                     "/done\"><input type=\"hidden\" name=\"state\" value=\"" + login +
                     "\"><label>E-mail <input name=\"email\" type=\"email\"></label><button>Sign "
                     "in</button></form></body></html>";
  (void)relay;
  return HttpAnswer{200, page, "text/html; charset=utf-8", ""};
}

HttpAnswer provider_done(Relay& relay, const HttpRequest& request) {
  std::string login = query_value(request.target, "state");
  // The browser encodes the address when it submits the form, so '@' arrives as "%40";
  // query_value() returns it raw. The length limit below applies to the decoded text.
  std::string email = percent_decode(query_value(request.target, "email"));
  if (email.empty() || email.size() > 254) return error_answer(400, "an e-mail address is needed");
  auto tx = begin_write(relay.db());
  // "email IS NULL" lets a login be finished once: a form sent a second time finds no row and gets
  // the 404, and the address and code of the first stay. The check and the update share one
  // transaction.
  auto port = must(relay.db().query_optional<std::int64_t>(
      "SELECT port FROM logins WHERE login = ?1 AND expires > ?2 AND email IS NULL", {login, relay.now()},
      [](const sqlite::Row& r) { return r.integer(0); }));
  if (!port) return error_answer(404, "this login has expired; start again");
  std::string code = random_token(16);
  run(relay.db(), "UPDATE logins SET email = ?2, code = ?3 WHERE login = ?1", {login, email, code});
  commit(tx);
  HttpAnswer answer{302, "", "text/plain", ""};
  // Sends the browser to the port the app gave auth_start(), on the same computer, where the app
  // picks up the code to show to auth_result(). The login id matched a stored row, so it is hex
  // made by random_token() and fits into the URL as it is.
  answer.location = "http://127.0.0.1:" + std::to_string(*port) + "/done?login=" + login + "&code=" + code;
  return answer;
}

// The app may ask repeatedly while the browser page is open. Outcomes of the login itself, such as
// waiting, expired or finished, come as 200 with a field that names them; error statuses are for a
// malformed request or a wrong code.
HttpAnswer auth_result(Relay& relay, const HttpRequest& request) {
  auto body = body_object(request);
  if (!body) return error_answer(400, "the body is not a JSON object");
  auto login = text_of(*body, "login");
  auto verifier = text_of(*body, "verifier");
  auto code = text_of(*body, "code");
  if (!login || !verifier) return error_answer(400, "login and verifier are needed");
  auto tx = begin_write(relay.db());
  // email and code stay NULL until the provider page finishes the login.
  struct Login {
    std::string provider, challenge;
    std::int64_t expires;
    std::optional<std::string> email, code;
    bool delivered;
  };
  auto found = must(relay.db().query_optional<Login>(
      "SELECT provider, challenge, expires, email, code, delivered FROM logins WHERE login = ?1", {*login},
      [](const sqlite::Row& r) -> expected<Login, sqlite::Error> {
        Login l;
        NV_TRY(l.provider, r.text(0));
        NV_TRY(l.challenge, r.text(1));
        NV_TRY(l.expires, r.integer(2));
        NV_TRY(l.email, r.opt_text(3));
        NV_TRY(l.code, r.opt_text(4));
        NV_TRY(l.delivered, r.flag(5));
        return l;
      }));
  // An unknown login and an expired one get the same answer.
  if (!found || found->expires <= relay.now())
    return ok_answer(json::Object{{"error", "this login has expired; start again"}});
  const std::string& provider = found->provider;
  const std::string& challenge = found->challenge;
  bool finished = found->email.has_value();
  std::string email = found->email.value_or("");
  std::string expected_code = found->code.value_or("");
  bool delivered = found->delivered;
  // Hashes the verifier the way the app made its challenge and compares the texts. This comes
  // before the checks of the login's progress, so a caller without the right verifier does not
  // learn whether the login was finished or delivered.
  if (base64url_nopad(crypto::sha256(to_bytes(*verifier))) != challenge) {
    return ok_answer(json::Object{{"error", "the verifier does not match this login"}});
  }
  if (code && (!finished || *code != expected_code)) return error_answer(403, "this is not your login");
  if (delivered) return ok_answer(json::Object{{"error", "this login is finished"}});
  if (!finished) return ok_answer(json::Object{{"waiting", true}});
  // Takes effect with the commit below, together with the session or sign-up token. If a step in
  // between throws, nothing is committed and the login can still be delivered.
  run(relay.db(), "UPDATE logins SET delivered = 1 WHERE login = ?1", {*login});
  std::optional<std::string> person = must(relay.db().query_optional<std::string>(
      "SELECT person FROM provider_accounts WHERE provider = ?1 AND email = ?2", {provider, email},
      [](const sqlite::Row& r) { return r.text(0); }));
  json::Value out;
  // Without an account row, or when its person is not found, the answer is a sign-up token instead
  // of a session. That is also what a deleted account's address gets, since account_delete()
  // removes its provider_accounts row.
  if (auto row = person ? find_person(relay.db(), *person) : std::nullopt) {
    out = json::Object{{"person", row->person},
                       {"nickname", row->nickname},
                       {"session", new_session(relay, row->person)},
                       {"accountKey", hex_encode(row->account_key)}};
  } else {
    std::string token = random_token(32);
    // The provider and address are kept with the token, so signup() takes them from this row and
    // not from what the client sends.
    run(relay.db(), "INSERT INTO signups (token, provider, email, expires) VALUES (?1, ?2, ?3, ?4)",
        {token_key(token), provider, email, relay.now() + relay.settings().signup_keep_ms});
    out = json::Object{{"signup", token}, {"email", email}};
  }
  commit(tx);
  return ok_answer(out);
}

// Turns a sign-up token from auth_result() into a person with a first session. All writes share
// one transaction, and each refusal returns before its commit. So an invitation taken along the
// way is not spent when the nickname then turns out to be held, and the same token can be tried
// again with another name.
HttpAnswer signup(Relay& relay, const HttpRequest& request) {
  if (!auth_rate_allows(relay, request)) return error_answer(429, "slow down; try again in a moment");
  auto body = body_object(request);
  if (!body) return error_answer(400, "the body is not a JSON object");
  auto token = text_of(*body, "signup");
  auto nickname = text_of(*body, "nickname");
  auto account_key_hex = text_of(*body, "accountKey");
  if (!token || !nickname || !account_key_hex)
    return error_answer(400, "signup, nickname and accountKey are needed");
  // Absent or null: no invitation was given.
  const json::Value* invitation = body->find("invitation");
  if (invitation && invitation->is_null()) invitation = nullptr;
  auto tx = begin_write(relay.db());
  auto pending = must(relay.db().query_optional<std::pair<std::string, std::string>>(
      "SELECT provider, email FROM signups WHERE token = ?1 AND expires > ?2",
      {token_key(*token), relay.now()},
      [](const sqlite::Row& r) -> expected<std::pair<std::string, std::string>, sqlite::Error> {
        NV_TRY(std::string provider, r.text(0));
        NV_TRY(std::string email, r.text(1));
        return std::pair{std::move(provider), std::move(email)};
      }));
  if (!pending) return error_answer(401, "this sign-up has expired; log in again");
  const auto& [provider, email] = *pending;
  if (!is_nickname(*nickname)) return error_answer(400, "that nickname does not fit the rule");
  // 64 digits decode to the 32 bytes of the key. The bytes are stored, and account_reset()
  // compares bytes as well.
  auto account_key = hex_decode_lower(*account_key_hex);
  if (!account_key || account_key->size() != 32)
    return error_answer(400, "the account key is not 64 lower-case hex digits");
  // Chosen before the invitation is looked at, because use_invitation() is given the person who
  // uses it.
  std::string person = random_token(16);
  // An invitation that cannot be used stops the sign-up only where one is
  // needed; elsewhere the sign-up goes on and the answer says why it was not used.
  std::optional<std::string> not_used;
  if (invitation) {
    // A value that is not a string, such as a number, is handled like an unknown code and not as a
    // malformed body, so it stops the sign-up only where an invitation is needed.
    const std::string* code = invitation->if_string();
    if (!code || !use_invitation(relay, *code, person)) {
      std::string why(invitation_refusal(code ? invitation_state(relay, *code) : InvitationState::unknown));
      if (relay.settings().invitation_needed) return error_answer(403, why);
      not_used = std::move(why);
    }
  } else if (relay.settings().invitation_needed) {
    return error_answer(403, "this server needs an invitation to sign up");
  }
  std::optional<std::string> held_by;
  std::optional<std::int64_t> deleted_at;
  must(relay.db().for_each_row("SELECT person, deleted_at FROM persons WHERE nickname = ?1", {*nickname},
                               [&](const sqlite::Row& r) -> expected<bool, sqlite::Error> {
                                 NV_TRY(held_by, r.text(0));
                                 NV_TRY(deleted_at, r.opt_integer(1));
                                 return false;
                               }));
  if (held_by) {
    // A living holder keeps the name without limit, a deleted one for nickname_hold_ms. With a
    // hold of 1000 and now 5000, a name given up at 4001 is still taken and one given up at 4000
    // is free.
    if (!deleted_at || *deleted_at > relay.now() - relay.settings().nickname_hold_ms) {
      return error_answer(409, "that nickname is taken");
    }
    // The hold is over. The tombstone still answers by person id, under a
    // name that no sign-up can choose.
    run(relay.db(), "UPDATE persons SET nickname = ?2 WHERE person = ?1", {*held_by, "~" + *held_by});
  }
  // Comes after the old holder was renamed, so that the nickname never stands on two rows.
  run(relay.db(), "INSERT INTO persons (person, nickname, account_key, created) VALUES (?1, ?2, ?3, ?4)",
      {person, *nickname, *account_key, relay.now()});
  // The address can already have a row, for instance when two sign-ups for it were begun before
  // either was completed. The later one then takes the address over, and the next sign-in leads to
  // its person.
  run(relay.db(),
      "INSERT INTO provider_accounts (provider, email, person) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(provider, email) DO UPDATE SET person = excluded.person",
      {provider, email, person});
  // Removing the token in the same transaction makes it good for one account.
  run(relay.db(), "DELETE FROM signups WHERE token = ?1", {token_key(*token)});
  std::string session = new_session(relay, person);
  commit(tx);
  json::Value out = json::Object{{"person", person}, {"nickname", *nickname}, {"session", session}};
  if (not_used) out.set("invitationNotUsed", *not_used);
  return ok_answer(out);
}

// Publishes an identity of the session's person under a signature key. The form of the request and
// the owner of the identity are checked here; the vouch itself is judged by publish_identity().
// Agents are turned away, as they have their own way in over the connection.
HttpAnswer post_devices(Relay& relay, const HttpRequest& request) {
  auto person = session_person(relay, request);
  if (!person || person_deleted(relay, *person))
    return error_answer(401, "the session is not valid; log in again");
  auto body = body_object(request);
  if (!body) return error_answer(400, "the body is not a JSON object");
  auto identity = text_of(*body, "identity");
  auto key_hex = text_of(*body, "signatureKey");
  auto vouch_hex = text_of(*body, "vouch");
  if (!identity || !key_hex || !vouch_hex)
    return error_answer(400, "identity, signatureKey and vouch are needed");
  auto form = read_identity(*identity);
  if (!form) return error_answer(400, "not an identity");
  if (form->person != *person) return error_answer(403, "that identity belongs to another person");
  if (form->is_agent()) return error_answer(400, "agents are published over the connection");
  // Text that is not hex gets the same refusal as a vouch that does not hold.
  auto key = hex_decode(*key_hex);
  auto vouch = hex_decode(*vouch_hex);
  if (!key || !vouch) return error_answer(400, "the vouch does not check out");
  auto done = publish_identity(relay, *person, *identity, *key, *vouch);
  if (!done) {
    // The status hangs on the exact wording of the error. If publish_identity() words it
    // differently, this case silently turns from 403 into 400, so both texts must change together.
    int status = done.error() == "that identity belongs to another person" ? 403 : 400;
    return error_answer(status, done.error());
  }
  return ok_answer(json::Object{});
}

// The list is complete before the callers hand it to retire_identities(), so nothing is still
// reading the table while identities are being retired.
std::vector<std::string> identities_of(Relay& relay, std::string_view person) {
  return texts(relay.db(), "SELECT identity FROM identities WHERE person = ?1 ORDER BY identity", {person});
}

HttpAnswer account_reset(Relay& relay, const HttpRequest& request) {
  auto person = session_person(relay, request);
  if (!person) return error_answer(401, "the session is not valid; log in again");
  // session_person() also accepts the sessions of deleted people. That is what lets this call tell
  // a deleted account, 410, from a session that is not valid, 401.
  if (person_deleted(relay, *person)) return error_answer(410, "the account was deleted");
  auto body = body_object(request);
  // A body that cannot be read, a missing key and a malformed one all end up as no key, and share
  // the refusal below.
  auto key_hex = body ? text_of(*body, "accountKey") : std::nullopt;
  auto key = key_hex ? hex_decode_lower(*key_hex) : std::nullopt;
  if (!key || key->size() != 32) return error_answer(400, "the account key is not 64 lower-case hex digits");
  // Used without a check: person_deleted() has just shown that the row exists and is not marked
  // deleted.
  auto row = find_person(relay.db(), *person);
  // The key already stored means there is nothing to replace. Returning here keeps a repeated call
  // from retiring identities that were published after the reset.
  if (row->account_key == *key) return ok_answer(json::Object{});  // a resumed start-over
  {
    // The inner block ends this transaction before the calls below, which are made with none open.
    // The new key is thus in place before the old identities are retired.
    auto tx = begin_write(relay.db());
    run(relay.db(), "UPDATE persons SET account_key = ?2, reset_at = ?3 WHERE person = ?1",
        {*person, *key, relay.now()});
    commit(tx);
  }
  retire_identities(relay, identities_of(relay, *person), "the account key was reset");
  drop_person_data(relay, *person);
  drop_blobs_of(relay, *person);
  return ok_answer(json::Object{});
}

// Retires the identities and drops the person's data first, and marks the person deleted
// afterwards. A call that breaks off in between leaves the account unmarked, so a repeat is not
// turned away with 410.
HttpAnswer account_delete(Relay& relay, const HttpRequest& request) {
  auto person = session_person(relay, request);
  if (!person) return error_answer(401, "the session is not valid; log in again");
  if (person_deleted(relay, *person)) return error_answer(410, "the account was deleted");
  retire_identities(relay, identities_of(relay, *person), "the account was deleted");
  drop_person_data(relay, *person);
  auto tx = begin_write(relay.db());
  // The row stays as a tombstone: it holds the nickname for signup() and lets later calls answer
  // that the account was deleted.
  run(relay.db(), "UPDATE persons SET deleted_at = ?2 WHERE person = ?1", {*person, relay.now()});
  // Frees the address, so that signing in with it again leads to a new sign-up.
  run(relay.db(), "DELETE FROM provider_accounts WHERE person = ?1", {*person});
  drop_invitations_of(relay, *person);
  commit(tx);
  drop_blobs_of(relay, *person);
  return ok_answer(json::Object{});
}

}  // namespace

HttpAnswer error_answer(int status, std::string_view text) {
  // json::write() does the quoting, so the text may hold any characters JSON has to escape.
  return HttpAnswer{status, json::write(json::Object{{"error", text}}), "application/json", ""};
}

// The form in which session and sign-up tokens are stored: 64 hex digits of SHA-256. The same
// token gives the same key each time, so a lookup is a plain comparison, and a copy of the table
// holds no token that could be presented. Changing this would orphan every stored token.
std::string token_key(std::string_view token) { return hex_encode(crypto::sha256(to_bytes(token))); }

// Without a '?' find() gives npos, and substr() then returns the whole target. The view points
// into the target, which must outlive it.
std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

// Returns the first value of the key, still percent-encoded; a missing key and an empty value both
// give an empty string. The pair is split at its first '=', so "/x?a=1&b=2=3" gives "2=3" for b,
// and a pair without '=' is passed over.
std::string query_value(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = target.substr(q + 1);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) return std::string(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

// Checks a pairing's WebSocket request before the upgrade. Status 0 means it may go ahead, with
// person and pairing filled in; otherwise the status and text are the refusal. The protocol comes
// first, so that a client of another version hears about that and not about its address or
// session.
PairUpgrade check_pair_upgrade(Relay& relay, const HttpRequest& request) {
  auto refused = [](int status, std::string_view error) {
    return PairUpgrade{status, std::string(error), {}, {}};
  };
  if (request.protocol != "1") {
    return refused(426, request.protocol.empty() ? "the nolvane-protocol header is missing"
                                                 : "this relay speaks protocol 1");
  }
  std::string person = query_value(request.target, "person");
  std::string pairing = query_value(request.target, "pairing");
  if (!is_person_id(person) || !is_pairing_text(pairing))
    return refused(400, "the pairing address names no person and pairing");
  auto session = session_person(relay, request);
  if (!session || person_deleted(relay, *session))
    return refused(401, "the session is not valid; log in again");
  // Only the person's own new computer joins the person's attempts.
  if (*session != person) return refused(403, "this session is not of that person");
  return PairUpgrade{0, {}, std::move(person), std::move(pairing)};
}

// The order of the routes matters: what a browser opens, and the update answer, must be matched
// before the protocol check, which would refuse them with 426. Calls added for the app belong
// below it.
HttpAnswer handle_http(Relay& relay, const HttpRequest& request) {
  std::string_view path = path_of(request.target);
  // The provider's pages are for the browser, which sends no protocol header.
  constexpr std::string_view kProvider = "/auth/provider/";
  // With the test sign-in off, all paths under the provider prefix get this answer, unknown ones
  // included.
  if (request.method == "GET" && path.starts_with(kProvider) && !relay.settings().test_sign_in)
    return error_answer(503, kNoSignInProvider);
  if (request.method == "GET" && path.starts_with(kProvider)) {
    std::string_view rest = path.substr(kProvider.size());
    if (rest == "google" || rest == "github") return provider_page(relay, request);
    if (rest == "google/done" || rest == "github/done") return provider_done(relay, request);
    return error_answer(404, "not found");
  }
  // The rest of the path is not looked at; each GET under the prefix gets the same answer.
  if (request.method == "GET" && path.starts_with("/updates/")) return update_answer(relay);
  // A join link opened in a browser, which sends no protocol header. A
  // pasted link may end in a '/', or a hand-made one hold "//".
  std::string_view page = path;
  while (page.starts_with("//")) page.remove_prefix(1);
  constexpr std::string_view kJoin = "/join/";
  const bool reads = request.method == "GET" || request.method == "HEAD";
  if (reads && (page == "/join" || page.starts_with(kJoin))) {
    // "/join" has 5 characters and the prefix 6. Without the min(), substr() would start past the
    // end and throw; with it the code is empty. "/join/abc/" gives "abc/" here, and the next line
    // takes off the slash.
    std::string_view code = page.substr(std::min(page.size(), kJoin.size()));
    if (code.ends_with('/')) code.remove_suffix(1);
    return join_page(relay, code);
  }
  if (request.protocol != "1") {
    return error_answer(426, request.protocol.empty() ? "the nolvane-protocol header is missing"
                                                      : "this relay speaks protocol 1");
  }
  if (request.method == "POST") {
    if (path == "/auth/start" && !relay.settings().test_sign_in) return error_answer(503, kNoSignInProvider);
    if (path == "/auth/start") return auth_start(relay, request);
    if (path == "/auth/result") return auth_result(relay, request);
    if (path == "/signup") return signup(relay, request);
    if (path == "/devices") return post_devices(relay, request);
    if (path == "/account/reset") return account_reset(relay, request);
    if (path == "/account/delete") return account_delete(relay, request);
  }
  // A known path called with the wrong method ends here too, with 404 and not 405.
  return error_answer(404, "not found");
}

}  // namespace nolvane::relay
