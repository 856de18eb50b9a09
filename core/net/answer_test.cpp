/*
 * Checks the answer parser and the member readers mainly through tables, each row holding a name,
 * an input or call, and the wanted result. The rows sit on the edges: the largest number that fits
 * and the next one, wrong JSON types, absent members, and text one step away from valid. Error
 * sentences are compared word for word, so a changed wording in the readers has to be changed here
 * too.
 */
#include "core/net/answer.h"

#include <gtest/gtest.h>

#include "core/net/test_answers.h"

namespace nolvane::core::net {
namespace {

using testing::js;

// Reads one full refusal first, then runs small documents that each bend one member. The wanted
// values show that a bad member leaves its own field at the default and does not spoil the others.
TEST(NetAnswer, ParseReadsEachMemberOrLeavesItAbsent) {
  Answer a = Answer::parse(
      js(R"({"t":"re","id":3,"err":"posting limit","refused":"posting limit","retryAfter":12})"));
  EXPECT_EQ(a.id, 3u);
  EXPECT_EQ(a.err, "posting limit");
  EXPECT_EQ(a.refused, "posting limit");
  EXPECT_EQ(a.retry_after, 12);
  EXPECT_TRUE(a.ok.is_null());
  auto payload = a.ok_payload();
  ASSERT_FALSE(payload);
  // The text before the colon comes from the error's kind; err supplies the rest.
  EXPECT_EQ(payload.error().to_string(), "the server refused: posting limit");

  struct Row {
    const char* name;
    const char* text;
    std::optional<std::int64_t> retry_after;
    std::optional<std::string> room_epoch;
    std::uint64_t id;
  };
  // The fraction row uses 5.0, equal to 5 in value, to show that the notation decides. The largest
  // id is 2^64-1, which a detour through a double would round.
  const Row rows[] = {
      {"fractional retry", R"({"id":1,"retryAfter":12.5})", std::nullopt, std::nullopt, 1},
      {"text retry", R"({"id":1,"retryAfter":"12"})", std::nullopt, std::nullopt, 1},
      {"negative retry", R"({"id":1,"retryAfter":-3})", -3, std::nullopt, 1},
      {"epoch as number", R"({"id":1,"roomEpoch":4})", std::nullopt, std::nullopt, 1},
      {"epoch as text", R"({"id":1,"roomEpoch":"4"})", std::nullopt, "4", 1},
      {"id as text", R"({"id":"5"})", std::nullopt, std::nullopt, 0},
      {"id with fraction", R"({"id":5.0})", std::nullopt, std::nullopt, 0},
      {"largest id", R"({"id":18446744073709551615})", std::nullopt, std::nullopt, 18446744073709551615u},
      {"not an object", R"([1,2])", std::nullopt, std::nullopt, 0},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure; EXPECT lets the remaining rows run on.
    SCOPED_TRACE(row.name);
    Answer r = Answer::parse(js(row.text));
    EXPECT_EQ(r.retry_after, row.retry_after);
    EXPECT_EQ(r.room_epoch, row.room_epoch);
    EXPECT_EQ(r.id, row.id);
  }
}

// A success needs no ok member: the payload is then JSON null, not an error.
TEST(NetAnswer, SuccessWithoutOkIsNullPayload) {
  Answer a = Answer::parse(js(R"({"t":"re","id":2})"));
  ASSERT_TRUE(a.succeeded());
  auto payload = a.ok_payload();
  ASSERT_TRUE(payload);
  EXPECT_TRUE(payload->is_null());
  Answer b = Answer::parse(js(R"({"t":"re","id":2,"ok":{"x":1},"err":7})"));
  ASSERT_TRUE(b.succeeded());  // an err that is not a string is absent
  // The move picks the overload that gives the payload away; the star then applies to the expected
  // it returns, so b.ok is not to be read after this.
  EXPECT_EQ(json::write(*std::move(b).ok_payload()), R"({"x":1})");
}

TEST(NetAnswer, FieldReadersNameTheMember) {
  // n is 2^32-1 and big one more; huge is 2^64-1, which fits unsigned but not signed 64 bits.
  // bad64 is b64 without its padding. The raw string is interrupted to splice in 64 and 62
  // repeated hex digits for h and short.
  const json::Value obj = js(R"({"s":"x","n":4294967295,"big":4294967296,"neg":-1,"frac":1.5,"exp":1e3,
    "huge":18446744073709551615,"nul":null,"b64":"AAE=","bad64":"AAE","h":")" +
                             std::string(64, 'A') + R"(","short":")" + std::string(62, 'a') + R"("})");
  using Fn = std::function<std::string(const json::Value&)>;
  // Reduces results of different types to one string, "ok" or the error, so that a single table
  // can hold every reader; the values themselves are compared after the loop.
  auto text_of = [](const auto& r) { return r ? std::string("ok") : r.error().to_string(); };
  struct Row {
    const char* name;
    Fn run;
    std::string want;
  };
  // The prefix of the Unexpected kind. The file hash row spells out another one, because that
  // reader fails with FileInvalid.
  const std::string u = "the server sent something unexpected: ";
  const Row rows[] = {
      {"text", [&](auto& o) { return text_of(answer_text(o, "s")); }, "ok"},
      {"text of number", [&](auto& o) { return text_of(answer_text(o, "n")); },
       u + "an answer has no text n"},
      {"text absent", [&](auto& o) { return text_of(answer_text(o, "zz")); }, u + "an answer has no text zz"},
      {"whole", [&](auto& o) { return text_of(answer_whole_number(o, "huge")); }, "ok"},
      {"whole negative", [&](auto& o) { return text_of(answer_whole_number(o, "neg")); },
       u + "an answer has no whole number neg"},
      {"whole exponent", [&](auto& o) { return text_of(answer_whole_number(o, "exp")); },
       u + "an answer has no whole number exp"},
      {"whole null", [&](auto& o) { return text_of(answer_whole_number(o, "nul")); },
       u + "an answer has no whole number nul"},
      {"small at limit", [&](auto& o) { return text_of(answer_small_number(o, "n")); }, "ok"},
      {"small too large", [&](auto& o) { return text_of(answer_small_number(o, "big")); },
       u + "an answer's big is too large: 4294967296"},
      {"small not whole", [&](auto& o) { return text_of(answer_small_number(o, "frac")); },
       u + "an answer has no whole number frac"},
      {"number absent", [&](auto& o) { return text_of(answer_number(o, "zz")); }, "ok"},
      {"number fraction", [&](auto& o) { return text_of(answer_number(o, "frac")); },
       u + "an answer's frac is not a whole number"},
      {"number above i64", [&](auto& o) { return text_of(answer_number(o, "huge")); },
       u + "an answer's huge is not a whole number"},
      {"number of text", [&](auto& o) { return text_of(answer_number(o, "s")); },
       u + "an answer's s is not a number"},
      {"base64", [&](auto& o) { return text_of(answer_base64(o, "b64")); }, "ok"},
      {"base64 bad", [&](auto& o) { return text_of(answer_base64(o, "bad64")); },
       u + "the bad64 in an answer is not base64"},
      {"base64 absent", [&](auto& o) { return text_of(answer_base64(o, "zz")); },
       u + "an answer has no text zz"},
      {"history upper case", [&](auto& o) { return text_of(answer_history_hash(o, "h")); }, "ok"},
      {"history short", [&](auto& o) { return text_of(answer_history_hash(o, "short")); },
       u + "the history's short is not 64 hex characters"},
      {"file hash bad",
       [&](auto&) { return text_of(answer_file_hash(std::string(63, 'a') + "g", "sha256")); },
       "the file is not valid: the file's sha256 is not 64 hex characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.run(obj), row.want);
  }
  EXPECT_EQ(*answer_number(obj, "neg"), -1);
  // A null member gives a successful result holding no value, so the outer star reaches an empty
  // optional.
  EXPECT_EQ(*answer_number(obj, "nul"), std::nullopt);
  EXPECT_EQ(*answer_small_number(obj, "n"), 4294967295u);
  // A, A, E stand for 0, 0, 4 in base64: 18 bits that make the bytes 0 and 1, with two zero bits
  // left over.
  EXPECT_EQ(*answer_base64(obj, "b64"), (Bytes{0, 1}));
  EXPECT_EQ(answer_history_hash(obj, "h")->size(), 32u);
}

// Runs the epoch reader over accepted and refused spellings. Zero must come back as a value,
// distinct from the empty result of a refused text.
TEST(NetAnswer, EpochText) {
  struct Row {
    const char* name;
    std::string_view text;
    std::optional<std::uint64_t> want;
  };
  // The largest value and the one after it differ in the last digit alone, which pins the overflow
  // test to its exact limit; the longer number must be refused rather than wrap. A bare plus
  // becomes empty once the sign is taken off.
  const Row rows[] = {
      {"digits", "7", 7},
      {"with a plus", "+7", 7},
      {"zero", "0", 0},
      {"leading zeros", "007", 7},
      {"the largest", "18446744073709551615", UINT64_MAX},
      {"above 64 bits", "18446744073709551616", std::nullopt},
      {"many digits above 64 bits", "99999999999999999999999", std::nullopt},
      {"empty", "", std::nullopt},
      {"a bare plus", "+", std::nullopt},
      {"two pluses", "++7", std::nullopt},
      {"a minus", "-1", std::nullopt},
      {"a trailing letter", "1x", std::nullopt},
      {"a trailing space", "7 ", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(answer_epoch(row.text), row.want);
  }
}

}  // namespace
}  // namespace nolvane::core::net
