/*
 * Runs claiming and status reading against a scripted relay that returns fixed JSON. The fixture
 * seals bodies with the same store that the client later opens them with, so a good claim goes
 * through sealing, base64, opening and the claim checks. Each bad row then breaks one step of that
 * path. Handlers are replaced between calls, and times come from the relay's clock because the age
 * check uses it.
 */
#include "core/ops/answer_work.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/answer_requests.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;

// These ids stand both in the clear claim and in the sealed record, so a test can change one side
// and leave the other.
constexpr std::string_view kClaimRequest = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kClaimAgent = "a1b2c3d4e5f6";

// Each test gets a fresh directory, store and relay, with no handlers set until the test adds
// them.
struct ClaimWork : ::testing::Test {
  // open_store gives the store an account key.

  answering::AnswerRequest request_record(std::int64_t at) {
    // Everything but the time is fixed, so two records made with the same `at` compare equal.
    answering::AnswerRequest r;
    r.kind = "answer";
    r.request = std::string(kClaimRequest);
    r.agent = std::string(kClaimAgent);
    r.room = "garden";
    r.messages = {"m1"};
    r.mode = "review";
    r.start = "click";
    r.from = "desk";
    r.at = at;
    return r;
  }
  // Sealed with the store behind the relay's client; a body from a store with another account key
  // would not open. A failed seal is not handled, as the result is dereferenced directly.
  std::string sealed_body(const json::Value& value) {
    return base64_encode(*store::seal_person_data(relay.store(), value));
  }
  // The claim answer with `request` as its request member.
  void answer_claim(std::string request) {
    // The text is captured by value because the handler runs after this function has returned.
    relay.set_handler("claim",
                      [request](const json::Value&) { return R"("ok":{"request":)" + request + "}"; });
  }
  // The agent here is only the clear one. Passing another than kClaimAgent makes it disagree with
  // the body.
  std::string claimed(std::string_view body, std::string_view agent = kClaimAgent) {
    return fmt::format(R"({{"id":"{}","agent":"{}","body":"{}"}})", kClaimRequest, agent, body);
  }

  // Declared before the relay, whose store lives in this directory, so the directory is made first
  // and destroyed last.
  TempDir dir;
  ScriptedClient relay{open_store(dir, "e", person_id('e') + "/desk"), {}, rooms::testing::now_ms()};
};

TEST_F(ClaimWork, SendsTheClaimAndReadsWhatCameBack) {
  const std::int64_t now = *read_clock_ms(relay.clock());
  answer_claim(claimed(sealed_body(answering::answer_request_value(request_record(now)))));
  auto got = claim_work(relay.client(), "claim-0a0b0c0d0e0f", 600);
  ASSERT_TRUE(got) << got.error().to_string();
  const auto* request = std::get_if<ClaimedRequest>(&*got);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->request, kClaimRequest);
  // Comparing whole records shows that no member was lost between sealing and reading.
  EXPECT_EQ(request->body, request_record(now));
  const json::Value sent = relay.requests_of("claim").at(0);
  EXPECT_EQ(*sent.find("claimId"), json::Value("claim-0a0b0c0d0e0f"));
  EXPECT_EQ(*sent.find("timeLimitSecs"), json::Value(600));

  // A null request and a missing one must both read as no work, not as a failure.
  for (const char* none : {R"("ok":{"request":null})", R"("ok":{})"}) {
    SCOPED_TRACE(none);
    relay.set_handler("claim", [none](const json::Value&) { return std::string(none); });
    auto empty = claim_work(relay.client(), "claim-0a0b0c0d0e0f", 300);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(std::holds_alternative<NoWork>(*empty));
  }
}

TEST_F(ClaimWork, AnUnusableRequestIsGivenBackWithWhy) {
  const std::int64_t now = *read_clock_ms(relay.clock());
  // A proper JSON object that seals and opens well but lacks the other members, so it gets as far
  // as the format check and fails there.
  json::Value not_a_request = json::Object{};
  not_a_request.set("kind", "answer");
  struct Row {
    const char* name;
    std::string request;
    std::string why;  // a part of the text
  };
  // The rows follow the order of steps in open_claimed: base64, opening, format, then the claim
  // checks. The age row is 600,001 ms old, one millisecond past ten minutes (600,000 ms).
  const Row rows[] = {
      {"body not base64", claimed("not base64!"),
       "the server sent something unexpected: the body in an answer is not base64"},
      // Sealed for no account of this store: random bytes.
      {"not person data", claimed(base64_encode(to_bytes("0123456789abcdef0123456789abcdef"))), "refused: "},
      {"not an AnswerRequest", claimed(sealed_body(not_a_request)),
       "the claimed request does not fit the format: "},
      {"older than ten minutes",
       claimed(sealed_body(answering::answer_request_value(request_record(now - 600'001)))),
       "is older than 10 minutes; it is not run"},
      {"another agent than the body's",
       claimed(sealed_body(answering::answer_request_value(request_record(now))), "0a0b0c0d0e0f"),
       "names 0a0b0c0d0e0f but its body says a1b2c3d4e5f6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    answer_claim(row.request);
    auto got = claim_work(relay.client(), "claim-0a0b0c0d0e0f", 300);
    // The call itself succeeds for these rows; the trouble is told in the outcome.
    ASSERT_TRUE(got) << got.error().to_string();
    const auto* unusable = std::get_if<UnusableClaim>(&*got);
    ASSERT_NE(unusable, nullptr);
    // The id must survive every kind of bad body, since the caller needs it to answer the request.
    EXPECT_EQ(unusable->request, kClaimRequest);
    EXPECT_NE(unusable->text.find(row.why), std::string::npos) << unusable->text;
  }
  // Without an id there is nothing to answer: the claim failed.
  answer_claim(R"({"agent":"a1b2c3d4e5f6","body":"AA=="})");
  // The body "AA==" is never looked at, because the missing id ends the claim first.
  auto failed = claim_work(relay.client(), "claim-0a0b0c0d0e0f", 300);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "the server sent something unexpected: an answer has no text id");
}

// Covers read_request_status: a state without the members it needs fails just as an unknown word
// does, and the word is quoted in the error.
TEST_F(ClaimWork, TheRequestStateIsReadStrictly) {
  struct Row {
    const char* name;
    std::string ok;
    std::string error;  // empty: read
  };
  const Row rows[] = {
      {"pending", R"({"state":"pending"})", ""},
      {"claimed", R"({"state":"claimed","computer":"desk-a1b2c3"})", ""},
      {"claimed without computer", R"({"state":"claimed"})",
       "the server sent something unexpected: an answer has no text computer"},
      {"unknown", R"({"state":"lost"})", "the relay answered an unknown request state \"lost\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Holding the row by reference works because the handler is replaced in the next round, before
    // the next request.
    relay.set_handler("status", [&row](const json::Value&) { return "\"ok\":" + row.ok; });
    auto read = read_request_status(relay.client(), kClaimRequest);
    if (row.error.empty()) {
      EXPECT_TRUE(read) << read.error().to_string();
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().to_string(), row.error);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::net
