/*
 * Checks how relay replies become typed answers or errors, and how server addresses and refusal
 * reasons are worked out, without any network. Most tests are tables: a row holds a name, an input
 * and the complete result wanted, and a loop feeds each row to the function under test. Because
 * the result is an expected, one table holds successes and failures side by side, and error texts
 * are compared word for word. Changing a message in the code therefore means changing its row
 * here.
 */
#include "core/login/relay_calls.h"

#include <gtest/gtest.h>

#include <string>

#include "core/login/test_support.h"

namespace nolvane::core::login {
namespace {

using net::HttpAnswer;
using net::NetError;

using testing::kKeyHex;
using testing::kPerson;

// Leaves the last member of HttpAnswer empty, as the readers under test use only the status and
// the body.
HttpAnswer reply(int status, std::string body) { return HttpAnswer{status, std::move(body), {}}; }

// Login and url are required while code is optional, so a code of 5 is ignored but a login of 5
// fails as if it were absent. The rows with other statuses show the refusal text: number, standard
// phrase when there is one, then the reason from the body.
TEST(LoginCalls, ReadsStartAnswers) {
  struct Row {
    const char* name;
    HttpAnswer reply;
    expected<StartAnswer, NetError> want;
  };
  const Row rows[] = {
      {"login and url", reply(200, R"({"login":"L","url":"https://x/"})"),
       StartAnswer{"L", "https://x/", {}}},
      {"with a code", reply(200, R"({"login":"L","url":"u","code":"C"})"), StartAnswer{"L", "u", "C"}},
      {"a code that is not text is ignored", reply(200, R"({"login":"L","url":"u","code":5})"),
       StartAnswer{"L", "u", {}}},
      {"a login that is a number", reply(200, R"({"login":5,"url":"u"})"),
       unexpected(NetError::unexpected("the auth/start answer has no login"))},
      {"no url", reply(200, R"({"login":"L"})"),
       unexpected(NetError::unexpected("the auth/start answer has no url"))},
      {"a null url", reply(200, R"({"login":"L","url":null})"),
       unexpected(NetError::unexpected("the auth/start answer has no url"))},
      {"not an object", reply(200, R"(["L"])"),
       unexpected(NetError::unexpected("the auth/start answer has no login"))},
      {"403 with a reason", reply(403, R"({"error":"not today"})"),
       unexpected(NetError::refused("the server answered 403 Forbidden: not today"))},
      {"500 with plain text", reply(500, "  out of disk \n"),
       unexpected(NetError::refused("the server answered 500 Internal Server Error: out of disk"))},
      {"400 without a body", reply(400, ""),
       unexpected(NetError::refused("the server answered 400 Bad Request: the server gave no reason"))},
      {"refused before error", reply(429, R"({"error":"e","refused":"rate limit"})"),
       unexpected(NetError::refused("the server answered 429 Too Many Requests: rate limit"))},
      {"a status without a standard phrase", reply(599, "x"),
       unexpected(NetError::refused("the server answered 599: x"))},
  };
  for (const Row& row : rows) {
    // Puts the row's name into a failure message; without it a failed comparison in the loop would
    // not say which row it came from.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_start_answer(row.reply), row.want);
  }
  // Kept out of the table because the message ends in the JSON parser's own words. Only the kind
  // and the fixed beginning are compared.
  auto not_json = read_start_answer(reply(200, "<html>"));
  // ASSERT, not EXPECT: the lines below read error(), which must not happen on a result that holds
  // a value.
  ASSERT_FALSE(not_json.has_value());
  EXPECT_EQ(not_json.error().kind(), NetError::Kind::ConnectionFailed);
  EXPECT_TRUE(not_json.error().text().starts_with("the server's answer is not JSON: "))
      << not_json.error().text();
}

TEST(LoginCalls, ReadsResultAnswers) {
  // The sixteen bytes 00 to ff, written twice, make the 32 bytes that kKeyHex must decode to; the
  // session row compares them with the parsed key.
  const Session session{
      SecretText("S"), kPerson, "ann.042",
      Bytes{0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff,
            0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
  // The raw strings stop right at the JSON quotes, so kPerson and kKeyHex land between them as
  // text values.
  const std::string session_json = R"({"person":")" + kPerson +
                                   R"(","nickname":"ann.042","session":"S","accountKey":")" + kKeyHex +
                                   R"("})";
  struct Row {
    const char* name;
    HttpAnswer reply;
    bool code_sent;
    expected<AuthResultAnswer, NetError> want;
  };
  // Several rows fix the order of the tests in read_auth_result. Waiting beats an error, and
  // "{oops" with 403 shows that the body is not parsed. The short person comes without an account
  // key, yet the error names the person, so that check has to run first. The upper-case key
  // replaces just the first character of kKeyHex with A, which keeps the length right and leaves
  // the case as the only fault.
  const Row rows[] = {
      {"waiting", reply(200, R"({"waiting":true})"), false, Waiting{}},
      {"waiting wins over an error", reply(200, R"({"waiting":true,"error":"e"})"), false, Waiting{}},
      {"waiting false goes on to the error", reply(200, R"({"waiting":false,"error":"e"})"), false,
       Failed{"e"}},
      {"an error", reply(200, R"({"error":"this login has expired; start again"})"), false,
       Failed{"this login has expired; start again"}},
      {"403 without a code, whatever its body", reply(403, "{oops"), false, Forbidden{}},
      {"403 with a code", reply(403, R"({"waiting":true})"), true, NotYourLogin{}},
      {"a session", reply(200, session_json), false, LoginOutcome(session)},
      {"a sign-up", reply(200, R"({"signup":"T","email":"a@b"})"), false,
       LoginOutcome(Signup{SecretText("T"), "a@b"})},
      {"a sign-up beside a person that is not text", reply(200, R"({"signup":"T","email":"a@b","person":7})"),
       false, LoginOutcome(Signup{SecretText("T"), "a@b"})},
      {"a session without its account key",
       reply(200, R"({"person":")" + kPerson + R"(","nickname":"ann.042","session":"S"})"), false,
       unexpected(NetError::unexpected("the auth/result answer has no account key"))},
      {"an upper-case account key",
       reply(200, R"({"person":")" + kPerson + R"(","nickname":"ann.042","session":"S","accountKey":"A)" +
                      kKeyHex.substr(1) + R"("})"),
       false,
       unexpected(NetError::unexpected(
           "the server answered an account key that is not 32 bytes of lower-case hex: A" +
           kKeyHex.substr(1)))},
      {"a short person", reply(200, R"({"person":"abc","nickname":"ann.042","session":"S"})"), false,
       unexpected(NetError::unexpected("the server answered a person that is not 32 hex characters: abc"))},
      {"a nickname off the rule",
       reply(200, R"({"person":")" + kPerson + R"(","nickname":"Ann.042","session":"S","accountKey":")" +
                      kKeyHex + R"("})"),
       false,
       unexpected(
           NetError::unexpected("the server answered a nickname that does not fit the rule: Ann.042"))},
      {"waiting false alone", reply(200, R"({"waiting":false})"), false,
       unexpected(NetError::unexpected(
           R"(the auth/result answer is not waiting, an error, a session or a sign-up: {"waiting":false})"))},
      {"500", reply(500, R"({"error":"broken"})"), false,
       unexpected(NetError::refused("the server answered 500 Internal Server Error: broken"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_auth_result(row.reply, row.code_sent), row.want);
  }
}

TEST(LoginCalls, QuotedAnswersCarryNoTokens) {
  // Built to reach the error that quotes the answer: person is a number, so it is no session, and
  // there is no email, so it is no sign-up. Tokens sit at the top level, in a nested object and in
  // an object inside a list, to exercise each path of without_tokens.
  const std::string body =
      R"({"session":"SECRET-SESSION","person":5,"signup":"SECRET-SIGNUP","accountKey":"SECRET-KEY",)"
      R"("inner":{"session":"SECRET-INNER"},"list":[{"signup":"SECRET-LIST"}],"note":"kept"})";
  auto read = read_auth_result(reply(200, body), false);
  ASSERT_FALSE(read.has_value());
  const std::string text = read.error().to_string();
  // All the token values share the word SECRET, so this one search notices any of them, wherever
  // it turns up in the text.
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  // The exact text also proves that the rest survives: person, note and the order of the members
  // stay as they were sent. The raw strings use the delimiter x because "(removed)" contains a
  // parenthesis followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(
      text,
      "the server sent something unexpected: the auth/result answer is not waiting, an error, a session or a "
      R"x(sign-up: {"session":"(removed)","person":5,"signup":"(removed)","accountKey":"(removed)",)x"
      R"x("inner":{"session":"(removed)"},"list":[{"signup":"(removed)"}],"note":"kept"})x");
}

// The same 403 means different things depending on invitation_sent, so the table has rows for
// both. "ignored" is not JSON and does not show up in any wanted text.
TEST(LoginCalls, ReadsSignupAnswers) {
  struct Row {
    const char* name;
    HttpAnswer reply;
    bool invitation_sent;
    expected<SignupAnswer, NetError> want;
  };
  const std::string ok = R"({"person":")" + kPerson + R"(","nickname":"ann.042","session":"S"})";
  // The row with markup in its error shows that the relay's own words are not passed on after a
  // 403, whereas the 409 row expects them unchanged. In the two rows with invitationNotUsed the
  // sign-up still succeeds: a known reason is kept, and "whatever" becomes the general sentence.
  const Row rows[] = {
      {"accepted", reply(200, ok), false, SignupAnswer{kPerson, "ann.042", SecretText("S"), std::nullopt}},
      {"another nickname",
       reply(200, R"({"person":")" + kPerson + R"(","nickname":"bob.042","session":"S"})"), false,
       unexpected(
           NetError::unexpected("the server answered the nickname bob.042, not the one sent (ann.042)"))},
      {"no person", reply(200, R"({"nickname":"ann.042","session":"S"})"), false,
       unexpected(NetError::unexpected("the signup answer has no person"))},
      {"an empty person", reply(200, R"({"person":"","nickname":"ann.042","session":"S"})"), false,
       unexpected(NetError::unexpected("the server answered a sign-up without an account id"))},
      {"a person off the rule", reply(200, R"({"person":"XYZ","nickname":"ann.042","session":"S"})"), false,
       unexpected(NetError::unexpected("the server answered a person that is not 32 hex characters: XYZ"))},
      {"no nickname", reply(200, R"({"person":")" + kPerson + R"(","session":"S"})"), false,
       unexpected(NetError::unexpected("the signup answer has no nickname"))},
      {"no session", reply(200, R"({"person":")" + kPerson + R"(","nickname":"ann.042"})"), false,
       unexpected(NetError::unexpected("the signup answer has no session"))},
      {"nickname taken", reply(409, R"({"error":"that nickname is taken"})"), false,
       unexpected(NetError::refused("that nickname is taken"))},
      {"403 after an invitation", reply(403, "ignored"), true,
       unexpected(NetError::refused("that invitation is not valid"))},
      {"403 after a used invitation", reply(403, R"({"error":"this invitation was already used"})"), true,
       unexpected(NetError::refused("this invitation was already used"))},
      {"403 after one taken back", reply(403, R"({"error":"this invitation was taken back"})"), true,
       unexpected(NetError::refused("this invitation was taken back"))},
      {"403 after an expired one", reply(403, R"({"error":"this invitation has expired"})"), true,
       unexpected(NetError::refused("this invitation has expired"))},
      {"403 with other words", reply(403, R"({"error":"<b>pay here</b>"})"), true,
       unexpected(NetError::refused("that invitation is not valid"))},
      {"signed up without a used invitation",
       reply(
           200,
           R"({"person":")" + kPerson +
               R"(","nickname":"ann.042","session":"S","invitationNotUsed":"this invitation has expired"})"),
       true, SignupAnswer{kPerson, "ann.042", SecretText("S"), "this invitation has expired"}},
      {"signed up without an unknown invitation",
       reply(200, R"({"person":")" + kPerson +
                      R"(","nickname":"ann.042","session":"S","invitationNotUsed":"whatever"})"),
       true, SignupAnswer{kPerson, "ann.042", SecretText("S"), "that invitation is not valid"}},
      {"403 without one", reply(403, "ignored"), false,
       unexpected(NetError::refused("this server needs an invitation to sign up"))},
      {"401", reply(401, "ignored"), false,
       unexpected(NetError::refused("this sign-up has expired; log in again"))},
      {"201 is no success", reply(201, R"({"error":"made"})"), false,
       unexpected(NetError::refused("the server answered 201 Created: made"))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row is read as if ann.042 had been sent, which is what makes the answer with bob.042 a
    // mismatch.
    EXPECT_EQ(read_signup_answer(row.reply, "ann.042", row.invitation_sent), row.want);
  }
}

// Plain http is accepted only for this computer: localhost, 127.x.x.x or [::1]. Everything else
// needs https.
TEST(LoginCalls, NormalizesServerAddresses) {
  struct Row {
    const char* name;
    const char* address;
    expected<std::string, NetError> want;
  };
  // Both helpers build a connection_failed error that ends with the address as the function quotes
  // it.
  const auto not_http = [](const char* a) {
    return unexpected(NetError::connection_failed(
        std::string("the server address must start with http:// or https://, not ") + a));
  };
  const auto not_local = [](const char* a) {
    return unexpected(NetError::connection_failed(
        std::string(
            "the server address must start with https:// unless the server is on this computer, not ") +
        a));
  };
  const Row rows[] = {
      {"https with trailing slashes", "https://relay.example//", std::string("https://relay.example")},
      {"loopback http", "http://127.0.0.1:8080/", std::string("http://127.0.0.1:8080")},
      {"all of 127/8", "http://127.1.2.3", std::string("http://127.1.2.3")},
      {"localhost", "http://localhost:1", std::string("http://localhost:1")},
      {"ipv6 loopback", "http://[::1]:9", std::string("http://[::1]:9")},
      {"plain http elsewhere", "http://relay.example", not_local("http://relay.example")},
      {"a host that starts like loopback", "http://127.0.0.1.example", not_local("http://127.0.0.1.example")},
      {"user information naming loopback", "http://127.0.0.1@relay.example",
       not_local("http://127.0.0.1@relay.example")},
      {"the prefix alone", "http://", not_http("http:")},
      {"upper-case scheme", "HTTPS://relay.example", not_http("HTTPS://relay.example")},
      {"WebSocket address", "wss://relay.example", not_http("wss://relay.example")},
      {"empty", "", not_http("")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(normalize_server_address(row.address), row.want);
  }
}

// Text under "refused" wins over "error", and a "refused" that is not text is passed over.
TEST(LoginCalls, ErrorReasons) {
  struct Row {
    const char* name;
    const char* body;
    const char* reason;
  };
  // White space is trimmed from a plain text body but kept inside a JSON reason, hence " e " with
  // its spaces. JSON with neither member is quoted whole, and a body that is empty or blank gives
  // the fixed sentence, so a message never ends without a reason.
  const Row rows[] = {
      {"refused first", R"({"error":"e","refused":"r"})", "r"},
      {"error", R"({"error":" e "})", " e "},
      {"refused not text", R"({"refused":1,"error":"e"})", "e"},
      {"JSON without either", R"({"err":"x"})", R"({"err":"x"})"},
      {"plain text trimmed", "\n  busy \t", "busy"},
      {"only white space", " \n", "the server gave no reason"},
      {"empty", "", "the server gave no reason"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(error_reason_from_body(row.body), row.reason);
  }
}

}  // namespace
}  // namespace nolvane::core::login
