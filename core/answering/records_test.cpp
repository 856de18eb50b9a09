/*
 * Pins down the record readers, writers and checks by their exact output, refusal texts and
 * limits. The check tests start from a sound record, let each table row alter it, and compare the
 * resulting text, where an empty text means the check passed. The reader tests write a record,
 * read it back and then feed in damaged JSON. Changing a refusal text, a limit or the order of the
 * checks will fail rows here.
 */
#include "core/answering/records.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "core/answering/fields.h"
#include "core/answering/request_answer.h"

namespace nolvane::core::answering {
namespace {

// A fixed time keeps the window tests free of the real clock, and it is large enough that an `at`
// 15 minutes earlier is still positive.
constexpr std::int64_t kNow = 1'700'000'000'000;

// The values are matched to members by position. Swapping two string members of AnswerRequest
// would still compile but put these values in the wrong fields.
AnswerRequest good_request() {
  return AnswerRequest{"answer", "req-1", "0123456789ab", "room-1", {"m1", "m2"},
                       "review", "click", "laptop",       kNow};
}

// Files, warnings and the three optionals stay unset, so the writer test sees them as empty lists
// and nulls, and each draft row adds only what it needs.
Draft good_draft() {
  Draft d;
  d.id = "draft-1";
  d.agent = "0123456789ab";
  d.room = "room-1";
  d.text = "the answer";
  d.why = "review";
  d.at = kNow;
  return d;
}

// An empty string can stand for success because a refusal built by refuse_field always holds at
// least " is not valid: ".
std::string message_of(const expected<void, store::StoreError>& checked) {
  return checked ? "" : checked.error().message();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse the test goes on with a default Value, already marked as failed.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? *value : json::Value();
}

TEST(AnsweringRecords, ReadersAreStrictAndWritersKeepTheTableOrder) {
  const AnswerRequest request = good_request();
  const json::Value written = answer_request_value(request);
  // Comparing the whole string fixes the member order and the compact form, not just the values.
  EXPECT_EQ(
      json::write(written),
      R"({"kind":"answer","request":"req-1","agent":"0123456789ab","room":"room-1","messages":["m1","m2"],)"
      R"("mode":"review","start":"click","from":"laptop","at":1700000000000})");
  auto back = read_answer_request(written);
  ASSERT_TRUE(back) << back.error();
  // Whole-record equality would show any member that the writer or the reader dropped.
  EXPECT_EQ(*back, request);

  const std::string text = draft_text(good_draft());
  // Unset lists are written as [] and unset optionals as null, so all eleven members appear.
  EXPECT_EQ(
      text,
      R"({"id":"draft-1","agent":"0123456789ab","room":"room-1","text":"the answer","files":[],)"
      R"("warnings":[],"replyTo":null,"model":null,"computer":null,"why":"review","at":1700000000000})");
  auto draft = read_draft_text(text);
  ASSERT_TRUE(draft) << draft.error();
  EXPECT_EQ(*draft, good_draft());
  // Left-out lists read as empty, null as none.
  auto short_draft = read_draft(parsed(
      R"({"id":"d","agent":"0123456789ab","room":"r","text":"t","replyTo":null,"why":"review","at":1})"));
  ASSERT_TRUE(short_draft) << short_draft.error();
  EXPECT_TRUE(short_draft->files.empty() && short_draft->warnings.empty() && !short_draft->reply_to);

  // `error` is only a fragment of the expected message, since the full text may go on, for example
  // with the list of known fields.
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Drops the closing brace so that a row can append one more member and close the object again.
  const std::string whole = text.substr(0, text.size() - 1);
  // {"id":"d"} lacks several members, and the first missing one in table order is named. `files`
  // may be left out but not be null, unlike replyTo. The array row holds the required values in
  // table order and is refused all the same.
  const Row rows[] = {
      {"an extra member", whole + R"(,"extra":1})", "unknown field `extra`"},
      {"a repeated member", whole + R"(,"why":"review"})", "duplicate field `why`"},
      {"a missing member", R"({"id":"d"})", "missing field `agent`"},
      {"a mistyped member", R"({"id":5})", "invalid type"},
      {"files not a list", R"({"id":"d","files":null})", "invalid type"},
      {"the array form", R"(["d","0123456789ab","r","t","review",1])", "invalid type: sequence"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto refused = read_draft_text(row.text);
    // Must stop the test on an unexpected success, since error() may only be read from a failed
    // result.
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find(row.error), std::string::npos) << refused.error();
  }
  // The same brace trick on a request. The text is valid JSON and passes through `parsed`, so the
  // refusal comes from the reader and not from the parser.
  auto extra = read_answer_request(
      parsed(json::write(written).substr(0, json::write(written).size() - 1) + R"(,"x":true})"));
  ASSERT_FALSE(extra);
  EXPECT_NE(extra.error().find("unknown field `x`"), std::string::npos);
}

TEST(AnsweringRecords, RequestAnswersAreTriedShapeByShape) {
  using RA = RequestAnswer;
  // An empty `read` means that the shape must be refused.
  struct Row {
    const char* text;
    std::optional<RA> read;
  };
  // The texts are written compactly because accepted ones are compared with the serialized answer
  // character for character. The refused ones cover two members, a wrong type, no member and a
  // value that is not an object.
  const Row rows[] = {
      {R"({"draft":"d1"})", RA{RA::Draft{"d1"}}},
      {R"({"posted":"m1"})", RA{RA::Posted{"m1"}}},
      {R"({"noReply":true})", RA{RA::NoReply{true}}},
      {R"({"noReply":false})", RA{RA::NoReply{false}}},
      {R"({"failed":"it broke"})", RA{RA::Failed{"it broke"}}},
      {R"({"draft":"d1","posted":"m1"})", std::nullopt},
      {R"({"draft":5})", std::nullopt},
      {R"({})", std::nullopt},
      {R"(["d1"])", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = read_request_answer(parsed(row.text));
    if (row.read) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *row.read);
      // Closes the round trip: what was read must write back to the very text it came from.
      EXPECT_EQ(json::write(read->serialize()), row.text);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error(), "data did not match any variant of untagged enum RequestAnswer");
    }
  }
  // noReply false reads, then its check refuses it.
  auto no = read_request_answer(parsed(R"({"noReply":false})"));
  ASSERT_TRUE(no);
  EXPECT_EQ(message_of(check_request_answer(*no)),
            "refused: the answer's noReply is not valid: must be true");
}

TEST(AnsweringRecords, FailureAnswersAlwaysFitTheirCheck) {
  // The last character takes two bytes, so this is 1,201 bytes but 1,200 characters.
  const std::string many = std::string(1199, 'x') + "\xc3\xa9";  // 1,200 characters
  const RequestAnswer cut = RequestAnswer::failed(many);
  // The reference points into `cut`, which lives to the end of the test. std::get throws if the
  // answer holds another alternative.
  const std::string& text = std::get<RequestAnswer::Failed>(cut.value).text;
  EXPECT_EQ(text, std::string(500, 'x'));
  EXPECT_TRUE(check_request_answer(cut));
  // A cut never splits a character.
  const std::string wide(600, 'a');
  std::string multi;
  // Gives 600 characters of three bytes each, 1,800 bytes in all.
  for (int i = 0; i < 600; ++i) multi += "\xe2\x82\xac";
  const RequestAnswer euro = RequestAnswer::failed(multi);
  // 500 characters of three bytes make 1,500 bytes. A cut at 500 bytes would end inside a
  // character, as 500 is not a multiple of three.
  EXPECT_EQ(std::get<RequestAnswer::Failed>(euro.value).text.size(), 1500u);
  EXPECT_TRUE(check_request_answer(euro));
  // Empty text and text of only white space must both be replaced by the fixed sentence.
  for (const char* blank : {"", "  \n\t"}) {
    SCOPED_TRACE(blank);
    const RequestAnswer none = RequestAnswer::failed(blank);
    EXPECT_EQ(std::get<RequestAnswer::Failed>(none.value).text, "the run answered nothing");
  }
  // Exactly 500 characters pass, so the limit itself is allowed.
  EXPECT_TRUE(check_request_answer(RequestAnswer{RequestAnswer::Failed{std::string(500, 'y')}}));
}

TEST(AnsweringRecords, RequestChecksRunInOrderWithTheirTexts) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because none of these lambdas captures anything.
    void (*change)(AnswerRequest&);
    std::string text;
  };
  // The first row proves that the unchanged request passes, so the other refusals come from their
  // change. Limits are tried on both sides, as with 50 and 51 messages; the 50 equal ids also show
  // that repeats are accepted. The row for message 3 expects its label twice, once from the field
  // check and once from the message id rule's own text.
  const Row rows[] = {
      {"sound", [](AnswerRequest&) {}, ""},
      {"kind Answer", [](AnswerRequest& r) { r.kind = "Answer"; },
       "refused: the request's kind is not valid: must be \"answer\""},
      {"request starting with a dot", [](AnswerRequest& r) { r.request = ".a"; },
       "refused: the request's request is not valid: may only hold letters, digits, '.', '-' and '_', and "
       "must "
       "start with a letter or digit"},
      {"request of 65", [](AnswerRequest& r) { r.request = std::string(65, 'a'); },
       "refused: the request's request is not valid: must be 1 to 64 characters"},
      {"request with a non-ASCII letter", [](AnswerRequest& r) { r.request = "caf\xc3\xa9"; },
       "refused: the request's request is not valid: may only hold letters, digits, '.', '-' and '_', and "
       "must "
       "start with a letter or digit"},
      {"plain id a.b-c_d", [](AnswerRequest& r) { r.request = "a.b-c_d"; }, ""},
      {"agent upper case", [](AnswerRequest& r) { r.agent = "0123456789AB"; },
       "refused: the request's agent is not valid: must be exactly 12 lowercase hex characters"},
      {"agent of 11", [](AnswerRequest& r) { r.agent = "0123456789a"; },
       "refused: the request's agent is not valid: must be exactly 12 lowercase hex characters"},
      {"room empty", [](AnswerRequest& r) { r.room = ""; },
       "refused: the request's room is not valid: invalid message: name: must not be empty"},
      {"no messages", [](AnswerRequest& r) { r.messages.clear(); },
       "refused: the request's messages is not valid: must name at least one message"},
      {"50 messages", [](AnswerRequest& r) { r.messages.assign(50, "m"); }, ""},
      {"51 messages", [](AnswerRequest& r) { r.messages.assign(51, "m"); },
       "refused: the request's messages is not valid: select at most 50 messages"},
      {"message 3 refused", [](AnswerRequest& r) { r.messages = {"a", "b", "c", "d.e"}; },
       "refused: messages[3] is not valid: invalid message: messages[3]: may only hold letters, digits, '-' "
       "and "
       "'_'"},
      {"mode Review", [](AnswerRequest& r) { r.mode = "Review"; },
       "refused: the request's mode is not valid: must be \"review\" or \"own\""},
      {"start mentioned", [](AnswerRequest& r) { r.start = "mentioned"; },
       "refused: the request's start is not valid: must be \"click\", \"mention\" or \"every\""},
      {"from empty", [](AnswerRequest& r) { r.from = ""; },
       "refused: the request's from is not valid: must be 1 to 64 characters"},
      {"at zero", [](AnswerRequest& r) { r.at = 0; },
       "refused: the request's at is not valid: must be a positive time in milliseconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh copy, so one row's change cannot reach the next.
    AnswerRequest request = good_request();
    row.change(request);
    EXPECT_EQ(message_of(check_answer_request(request)), row.text);
  }
}

TEST(AnsweringRecords, AClaimedRequestNamesItsBodyAndFitsTheWindow) {
  // The claimed ids are passed apart from the body, so a row can make them disagree with the
  // request.
  struct Row {
    const char* name;
    std::string claimed_request;
    std::string claimed_agent;
    std::int64_t at;
    std::string text;
  };
  // Both ends of the window are included: 600,000 ms old passes and 600,001 does not; 120,000 ms
  // ahead passes and 120,001 does not. The req-2 row breaks two rules, being 15 minutes old as
  // well, and expects the id text, which proves that ids are compared before the time.
  const Row rows[] = {
      {"10 minutes old", "req-1", "0123456789ab", kNow - 600'000, ""},
      {"10 minutes and 1 ms old", "req-1", "0123456789ab", kNow - 600'001,
       "refused: the claimed request is not valid: is older than 10 minutes; it is not run"},
      {"2 minutes ahead", "req-1", "0123456789ab", kNow + 120'000, ""},
      {"2 minutes and 1 ms ahead", "req-1", "0123456789ab", kNow + 120'001,
       "refused: the claimed request is not valid: is more than 2 minutes ahead of this computer's clock"},
      {"another request, before its time", "req-2", "0123456789ab", kNow - 900'000,
       "refused: the claimed request's request is not valid: names req-2 but its body says req-1"},
      {"another agent", "req-1", "ba9876543210", kNow,
       "refused: the claimed request's agent is not valid: names ba9876543210 but its body says "
       "0123456789ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AnswerRequest request = good_request();
    request.at = row.at;
    EXPECT_EQ(message_of(check_claimed_request(row.claimed_request, row.claimed_agent, request, kNow)),
              row.text);
  }
  AnswerRequest bad = good_request();
  // The claimed id "other" is wrong too, but the expected text is about the kind, so the body
  // check has to run before the ids are compared.
  bad.kind = "x";
  EXPECT_EQ(message_of(check_claimed_request("other", "0123456789ab", bad, kNow)),
            "refused: the request's kind is not valid: must be \"answer\"");
}

TEST(AnsweringRecords, DraftChecksCountCharactersAndHoldTheirReasons) {
  // 100,000 characters in 300,000 bytes: exactly at the limit when characters are counted, far
  // over it if bytes were.
  std::string euros;
  for (int i = 0; i < 100'000; ++i) euros += "\xe2\x82\xac";
  struct Row {
    const char* name;
    // std::function is needed here because the rows for long text capture `euros` by reference;
    // `euros` is declared before the table and so outlives it.
    std::function<void(Draft&)> change;
    std::string text;
  };
  // Limits are tried one past the end: 33 files, 33 warnings, a warning of 1,001 characters, a
  // model of 101. In the ".." row the first file is sound, so the index in the text must be 1.
  const Row rows[] = {
      {"sound", [](Draft&) {}, ""},
      {"100,000 multi-byte characters", [&](Draft& d) { d.text = euros; }, ""},
      {"100,001 characters", [&](Draft& d) { d.text = euros + "x"; },
       "refused: the draft's text is not valid: must be at most 100000 characters"},
      {"blank text and one file",
       [](Draft& d) {
         // Two fields change here: the text becomes blank and a file is added, which shows that a
         // file makes up for missing text.
         d.text = "  ";
         d.files = {DraftFile{"notes.txt", "x"}};
       },
       ""},
      {"blank text and no files", [](Draft& d) { d.text = " \n"; },
       "refused: the draft is not valid: needs text or at least one file"},
      {"33 files", [](Draft& d) { d.files.assign(33, DraftFile{"a", "b"}); },
       "refused: the draft's files is not valid: at most 32 files are allowed"},
      {"file 1 named ..", [](Draft& d) { d.files = {DraftFile{"a", "b"}, DraftFile{"..", "b"}}; },
       "refused: a draft file's name is not valid: invalid message: files[1].name: may not be '.' or '..'"},
      {"file text empty", [](Draft& d) { d.files = {DraftFile{"a", ""}}; },
       "refused: files[0].text is not valid: must not be empty"},
      {"file text of 32,769", [](Draft& d) { d.files = {DraftFile{"a", std::string(32'769, 'x')}}; },
       "refused: files[0].text is not valid: must be at most 32768 characters"},
      {"33 warnings", [](Draft& d) { d.warnings.assign(33, "w"); },
       "refused: the draft's warnings is not valid: at most 32 warnings are allowed"},
      {"a warning of 1001", [](Draft& d) { d.warnings = {std::string(1001, 'w')}; },
       "refused: warnings[0] is not valid: must be at most 1000 characters"},
      {"replyTo with a dot", [](Draft& d) { d.reply_to = "a.b"; },
       "refused: the draft's replyTo is not valid: invalid message: the draft's replyTo: may only hold "
       "letters, "
       "digits, '-' and '_'"},
      {"model of 101", [](Draft& d) { d.model = std::string(101, 'm'); },
       "refused: the draft's model is not valid: must be at most 100 characters"},
      {"computer of a slash", [](Draft& d) { d.computer = "a/b"; },
       "refused: the draft's computer is not valid: may only hold letters, digits, '.', '-' and '_', and "
       "must "
       "start with a letter or digit"},
      {"at negative", [](Draft& d) { d.at = -1; },
       "refused: the draft's at is not valid: must be a positive time in milliseconds"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Draft draft = good_draft();
    row.change(draft);
    EXPECT_EQ(message_of(check_draft(draft)), row.text);
  }

  // Every bad `why` gives this one text, whether the word, the prefix or the length is wrong.
  const std::string refused =
      "refused: the draft's why is not valid: must be \"review\", \"suspicious\" or \"held: <reason>\"";
  struct Why {
    std::string why;
    bool passes;
  };
  // The reason may hold 1 to 1,000 characters, not counting "held: ", so the longest accepted
  // value has 1,006. The other values show that case, a trailing space and the space after the
  // colon all matter.
  const Why whys[] = {
      {"review", true},   {"suspicious", true},
      {"held: x", true},  {"held: " + std::string(1000, 'r'), true},
      {"held: ", false},  {"held: " + std::string(1001, 'r'), false},
      {"Held: x", false}, {"review ", false},
      {"held:x", false},  {"", false},
  };
  for (const Why& w : whys) {
    // Shortens the trace so that a failing row does not print 1,000 letters. substr from 0 is also
    // valid on the empty string.
    SCOPED_TRACE(w.why.substr(0, 20));
    EXPECT_EQ(message_of(check_draft_why(w.why)), w.passes ? "" : refused);
  }
}

}  // namespace
}  // namespace nolvane::core::answering
