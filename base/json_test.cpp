/*
 * Checks the JSON reader and writer by comparing values, written texts and refusals word for word,
 * places included. Three small records declare their fields as any record does, so a record test
 * runs from text_reader or value_reader through Codec into the record, and some go back through
 * to_value and write. The parse and write tests work on plain values, with Boost.JSON as an
 * outside judge of which texts are JSON at all. Tables of rows carry the edge cases, and
 * SCOPED_TRACE names the row that failed. Each test builds its own input, so the tests share no
 * state and can run in any order.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/json_script.h"

namespace nolvane::json {
namespace {

// The enumerators must stand in the same order as kReviewWords, since the codec casts the index of
// the matched word straight to the enum: "edited" is index 1 and so Review::edited.
enum class Review { reviewed, edited };
constexpr std::string_view kReviewWords[] = {"reviewed", "edited"};
// Found by argument-dependent lookup, so it has to live in the namespace of Review. The argument
// only picks the overload; its value is ignored.
std::span<const std::string_view> json_words(Review) { return kReviewWords; }

// Every field is required, so the object form must name all six and the array form must hold
// exactly six values in declared order. Refusals call the record FileIn, from json_name, and not
// by its C++ name.
struct FileRec {
  std::string name;
  std::uint64_t size = 0;
  std::string type, ref, key, sha256;
  static constexpr std::string_view json_name = "FileIn";
  static constexpr auto json_fields() {
    return std::tuple{required("name", &FileRec::name), required("size", &FileRec::size),
                      required("type", &FileRec::type), required("ref", &FileRec::ref),
                      required("key", &FileRec::key),   required("sha256", &FileRec::sha256)};
  }
  friend bool operator==(const FileRec&, const FileRec&) = default;
};

// Only id is required; the other members stay empty or absent when their keys are missing. The
// order in json_fields is both the order of writing and the order of values in the array form, so
// moving a field changes both.
struct PostRec {
  std::string id;
  std::string text;
  std::optional<std::string> reply_to;
  std::vector<FileRec> files;
  std::optional<Review> review;
  // A repeated key inside this map is accepted and its later value kept, whereas a repeated field
  // of the record itself is refused.
  std::map<std::string, std::string> keys;
  // A null reads as absent here, because the optional's codec takes the null before a Value could
  // hold it.
  std::optional<Value> kind;
  static constexpr std::string_view json_name = "PostIn";
  static constexpr auto json_fields() {
    return std::tuple{required("id", &PostRec::id),
                      optional("text", &PostRec::text),
                      optional("reply_to", &PostRec::reply_to, WriteRule::unless_absent),
                      optional("files", &PostRec::files, WriteRule::unless_empty),
                      optional("review", &PostRec::review, WriteRule::unless_absent),
                      optional("keys", &PostRec::keys, WriteRule::unless_empty),
                      optional("kind", &PostRec::kind, WriteRule::unless_absent)};
  }
  // Compares member by member, so it relies on equality of FileRec and Value as well.
  friend bool operator==(const PostRec&, const PostRec&) = default;
};

// Every field may be missing, and three of the defaults are not zero, so a test can tell a kept
// default from a value that was never set. No write rule is given, so all four are written each
// time.
struct Limits {
  std::uint64_t secs = 300;
  double usd = 0.5;
  std::uint32_t turns = 30;
  std::int64_t at = 0;
  static constexpr std::string_view json_name = "Limits";
  static constexpr auto json_fields() {
    return std::tuple{optional("secs", &Limits::secs), optional("usd", &Limits::usd),
                      optional("turns", &Limits::turns), optional("at", &Limits::at)};
  }
};

// nested(3) gives "[[[]]]", three levels deep with an empty array innermost.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Reading stops at the first fault, so each row holds the one fault it is named for, and the whole
// text of the refusal is compared.
TEST(JsonRecordText, RefusalsNameTheFaultAndItsPlace) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Columns start at 1 and count bytes. In {"id":"x","text":"a","text":"b"} the second "text"
  // spans columns 22 to 27, so the duplicate is placed at 27, its closing quote. A missing key is
  // known only once the object ends, so {"text":"a"} gives column 12, the closing brace. Bad UTF-8
  // is placed at the closing quote of its string: the bytes E2 82 stand in columns 8 and 9, and
  // the refusal says 10.
  const Row rows[] = {
      {"missing key is placed after the object", R"({"text":"a"})", "missing field `id` at line 1 column 12"},
      {"key twice is placed after the second key", R"({"id":"x","text":"a","text":"b"})",
       "duplicate field `text` at line 1 column 27"},
      {"key twice in a nested record", R"({"id":"x","files":[{"name":"a","name":"b"}]})",
       "duplicate field `name` at line 1 column 37"},
      {"wrong type", R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {"line and column count from the last line break", "{\n  \"id\": 5\n}",
       "invalid type: integer `5`, expected a string at line 2 column 9"},
      {"null for a list", R"({"id":"x","files":null})",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {"a map where a text belongs is placed before it", R"({"id":{}})",
       "invalid type: map, expected a string at line 1 column 6"},
      {"missing key of a nested record", R"({"id":"x","files":[{"name":"a"}]})",
       "missing field `size` at line 1 column 31"},
      {"short array form", R"({"id":"x","files":[["a",1]]})",
       "invalid length 2, expected struct FileIn with 6 elements at line 1 column 26"},
      {"long array form", R"({"id":"x","files":[["a",1,"t","r","k","s",7]]})",
       "trailing characters at line 1 column 43"},
      {"record of the wrong type", R"({"id":"x","files":["a"]})",
       "invalid type: string \"a\", expected struct FileIn at line 1 column 22"},
      {"unknown word", R"({"id":"x","review":"ok"})",
       "unknown variant `ok`, expected `reviewed` or `edited` at line 1 column 23"},
      {"word in the wrong case", R"({"id":"x","review":"Edited"})",
       "unknown variant `Edited`, expected `reviewed` or `edited` at line 1 column 27"},
      {"missing comma", R"({"id":"x" "text":"a"})", "expected `,` or `}` at line 1 column 11"},
      {"trailing text", R"({"id":"x"} x)", "trailing characters at line 1 column 12"},
      {"unfinished object", R"({"id":"x")", "EOF while parsing an object at line 1 column 9"},
      {"bad literal", R"({"id":"x","text":nul})", "expected ident at line 1 column 21"},
      {"leading zero", R"({"id":"x","zz":01})", "invalid number at line 1 column 17"},
      {"control character in a text", "{\"id\":\"a\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"bad escape", R"({"id":"\q"})", "invalid escape at line 1 column 9"},
      {"lone surrogate", R"({"id":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 13"},
      {"not UTF-8", "{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 9"},
      // Well-formed UTF-8 only: each of these would decode to no scalar value.
      {"overlong UTF-8", "{\"id\":\"\xC0\xAF\"}", "invalid unicode code point at line 1 column 10"},
      {"surrogate in UTF-8", "{\"id\":\"\xED\xA0\x80\"}", "invalid unicode code point at line 1 column 11"},
      {"above U+10FFFF in UTF-8", "{\"id\":\"\xF4\x90\x80\x80\"}",
       "invalid unicode code point at line 1 column 12"},
      {"truncated UTF-8", "{\"id\":\"\xE2\x82\"}", "invalid unicode code point at line 1 column 10"},
      {"broken syntax inside a passed-over value", R"({"id":"x","zz":[1,}]})",
       "expected value at line 1 column 19"},
      {"trailing comma in an object", R"({"id":"x",})", "trailing comma at line 1 column 11"},
      {"trailing comma in a list", R"({"id":"x","files":[["a",1,"t","r","k","s"],]})",
       "trailing comma at line 1 column 44"},
      {"unfinished list", R"({"id":"x","files":[)", "EOF while parsing a list at line 1 column 19"},
      {"a key that is no text", R"({"id":"x",5:1})", "key must be a string at line 1 column 11"},
      {"word map with a value", R"({"id":"x","review":{"edited":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 30"},
      {"missing comma in a passed-over list", R"({"id":"x","zz":[1 2]})",
       "expected `,` or `]` at line 1 column 19"},
      {"missing comma in a passed-over object", R"({"id":"x","zz":{"a":1 "b":2}})",
       "expected `,` or `}` at line 1 column 23"},
      {"missing colon in a passed-over object", R"({"id":"x","zz":{"a" 1}})",
       "expected `:` at line 1 column 21"},
      {"a passed-over key that is no text", R"({"id":"x","zz":{"a":1,5:2}})",
       "key must be a string at line 1 column 23"},
      {"unfinished passed-over list", R"({"id":"x","zz":[1)", "EOF while parsing a list at line 1 column 17"},
      {"bad escape in a passed-over text", R"({"id":"x","zz":"\q"})", "invalid escape at line 1 column 18"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = read_text<PostRec>(row.text);
    // Ends the test if the text was read after all, since error() has a meaning only for a
    // refusal.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
}

// The kind of a number follows from how it is written. 18446744073709551616 is one above the
// largest u64, becomes a double and fails as a wrong type, while -1 stays an integer and fails as
// a wrong value. 5.0 and 1e3 are whole, but written as floating and refused for it.
TEST(JsonRecordText, WholeNumbersFitSixtyFourBitsAndAreWrittenPlainly) {
  struct Row {
    const char* text;
    std::optional<std::uint64_t> value;
    std::string error;
  };
  const Row rows[] = {
      {"0", 0, ""},
      {"18446744073709551615", UINT64_MAX, ""},
      {"18446744073709551616", std::nullopt,
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 35"},
      {"5.0", std::nullopt, "invalid type: floating point `5.0`, expected u64 at line 1 column 18"},
      {"1e3", std::nullopt, "invalid type: floating point `1000.0`, expected u64 at line 1 column 18"},
      {"\"5\"", std::nullopt, "invalid type: string \"5\", expected u64 at line 1 column 18"},
      {"-1", std::nullopt, "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {"-0", std::nullopt, "invalid type: floating point `-0.0`, expected u64 at line 1 column 17"},
      {"true", std::nullopt, "invalid type: boolean `true`, expected u64 at line 1 column 19"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    // The number goes in as the second value of a FileIn in array form, which is size. The text
    // before it is 15 bytes long, so the number starts at column 16 and the three bytes of 5.0 end
    // at column 18, the place its refusal names.
    std::string text = std::string(R"({"files":[["n",)") + row.text + R"(,"t","r","k","s"]],"id":"i"})";
    auto r = read_text<PostRec>(text);
    if (row.value) {
      ASSERT_TRUE(r.has_value()) << r.error();
      EXPECT_EQ(r->files.at(0).size, *row.value);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), row.error);
    }
  }
}

TEST(JsonRecordText, ReadsArrayFormsDefaultsAndPassesOverUnknownKeys) {
  // Under the unknown key zz, b comes twice and 1e999 fits no double, yet both pass because only
  // syntax is checked there. The files mix the object and the array form, and the first one passes
  // over an unknown key of its own, extra.
  auto post = read_text<PostRec>(
      R"({"zz":{"a":[1,2,{"b":null,"b":1e999}]},"id":"p","reply_to":null,"review":{"edited":null},)"
      R"("files":[{"name":"n","size":1,"type":"t","ref":"r","key":"k","sha256":"s","extra":[]},["m",2,"u","q","j","h"]],)"
      R"("keys":{"b":"1","a":"2","b":"3"}})");
  ASSERT_TRUE(post.has_value()) << post.error();
  EXPECT_EQ(post->id, "p");
  // The key is missing, so the member keeps its default. The null given for reply_to ends as
  // absent too.
  EXPECT_EQ(post->text, "");
  EXPECT_FALSE(post->reply_to.has_value());
  EXPECT_EQ(post->review, Review::edited);
  ASSERT_EQ(post->files.size(), 2u);
  EXPECT_EQ(post->files[1], (FileRec{"m", 2, "u", "q", "j", "h"}));
  // The text gave b as "1" and then as "3"; the later value stays.
  EXPECT_EQ(post->keys, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

  // Writing follows the declaration order and leaves out what is absent or empty.
  PostRec p{.id = "x", .text = "t\n", .reply_to = "r", .review = Review::reviewed};
  // files and keys are empty under unless_empty and kind is absent under unless_absent, so none of
  // the three appears.
  EXPECT_EQ(write(to_value(p)), R"({"id":"x","text":"t\n","reply_to":"r","review":"reviewed"})");
  // Here text is empty but has the default rule, so it is written as "", while the absent reply_to
  // is left out. Both must read back as they were.
  auto back = read_text<PostRec>(write(to_value(*post)));
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, *post);
}

TEST(JsonRecordText, DepthOfReadValuesIsLimitedButPassedOverValuesAreNot) {
  // The record itself is one level; 126 more are read, 127 more are refused.
  auto ok = read_text<PostRec>(R"({"id":"x","kind":)" + nested(126) + "}");
  EXPECT_TRUE(ok.has_value()) << ok.error();
  auto deep = read_text<PostRec>(R"({"id":"x","kind":)" + nested(127) + "}");
  ASSERT_FALSE(deep.has_value());
  // The text before the brackets is 17 bytes, so the 127th bracket stands at column 144. With the
  // record's own brace that is level 128, the first to be refused.
  EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 144");
  // An unknown key goes to skip(), which has to get through 5000 levels that would be refused
  // under kind.
  auto skipped = read_text<PostRec>(R"({"id":"x","zz":)" + nested(5000) + "}");
  EXPECT_TRUE(skipped.has_value()) << skipped.error();

  // With no record around them, 127 arrays use up the same limit, and the 128th bracket is the one
  // refused.
  EXPECT_TRUE(parse(nested(127)).has_value());
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
}

TEST(JsonRecordValue, ReadsParsedValuesWithoutPlacesInKeyOrder) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Some faults read differently here than from text. An array with a value too many gives
  // "invalid length 7, expected fewer elements in array" and not trailing characters. In
  // {"text":1,"id":2} both members are wrong, but id sorts before text and is reported, where the
  // text reader would meet text first.
  const Row rows[] = {
      {"missing key", R"({"text":"a"})", "missing field `id`"},
      {"keys are checked in byte order", R"({"text":1,"id":2})",
       "invalid type: integer `2`, expected a string"},
      {"long array form", R"({"id":"x","files":[["a",1,"t","r","k","s",7]]})",
       "invalid length 7, expected fewer elements in array"},
      {"short array form", R"({"id":"x","files":[["a"]]})",
       "invalid length 1, expected struct FileIn with 6 elements"},
      {"word map with two keys", R"({"id":"x","review":{"edited":null,"reviewed":null}})",
       "invalid value: map, expected map with a single key"},
      {"word map with a value", R"({"id":"x","review":{"edited":true}})",
       "invalid type: boolean `true`, expected unit"},
      {"word of another kind", R"({"id":"x","review":5})",
       "invalid type: integer `5`, expected string or map"},
      {"unknown word", R"({"id":"x","review":"ok"})",
       "unknown variant `ok`, expected `reviewed` or `edited`"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto value = parse(row.text);
    // The text itself must parse, so that the refusal compared below can only come from
    // from_value.
    ASSERT_TRUE(value.has_value()) << value.error();
    auto r = from_value<PostRec>(*value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }

  // The reader borrows the parsed value, a temporary that lasts until the end of this statement;
  // the record that comes back owns its strings and lists.
  auto word_map =
      from_value<PostRec>(*parse(R"({"review":{"edited":null},"id":"x","files":[["a",1,"t","r","k","s"]]})"));
  ASSERT_TRUE(word_map.has_value()) << word_map.error();
  EXPECT_EQ(word_map->review, Review::edited);
  EXPECT_EQ(word_map->files.at(0).size, 1u);

  struct LimitRow {
    const char* text;
    std::string error;
  };
  // The integer rows sit just past each range: 4294967296 is one above the largest u32 and
  // 9223372036854775808 one above the largest i64. Both are still integers, so the refusal is
  // about the value, not the type. A field declared optional may be missing, but usd is a plain
  // double, so a null for it is refused.
  const LimitRow limits[] = {
      {R"({"secs":300.0})", "invalid type: floating point `300.0`, expected u64"},
      {R"({"secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"turns":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"usd":null})", "invalid type: null, expected f64"},
      {R"({"at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"("x")", "invalid type: string \"x\", expected struct Limits"},
  };
  for (const LimitRow& row : limits) {
    SCOPED_TRACE(row.text);
    auto r = from_value<Limits>(*parse(row.text));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), row.error);
  }
  // An array form may stop early when the remaining fields are optional: 60 goes to secs, the
  // first field, and the others keep their defaults.
  auto l = from_value<Limits>(*parse("[60]"));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->secs, 60u);
  EXPECT_EQ(l->usd, 0.5);
  EXPECT_EQ(l->turns, 30u);
  auto u = from_value<Limits>(*parse(R"({"usd":2,"at":-5})"));
  ASSERT_TRUE(u.has_value());
  // The integer 2 was accepted for a double and is written as 2.0, so it stays floating when read
  // again. secs and turns were not in the text but appear with their defaults.
  EXPECT_EQ(write(to_value(*u)), R"({"secs":300,"usd":2.0,"turns":30,"at":-5})");
}

TEST(JsonParse, DuplicateKeysAtAnyDepth) {
  auto last = parse(R"({"a":{"b":1,"c":2,"b":3}})");
  ASSERT_TRUE(last.has_value());
  // The later value wins but takes the place of the first, so b still stands before c.
  EXPECT_EQ(write(*last), R"({"a":{"b":3,"c":2}})");

  // The place is the closing quote of the second key: in {"a":{"b":1,"b":2}} that key spans
  // columns 13 to 15. Equal values make no difference, as the last row shows.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"a":{"b":1,"b":2}})", "duplicate field `b` at line 1 column 15"},
      {R"([{"x":1},{"x":1 , "x":2}])", "duplicate field `x` at line 1 column 21"},
      {R"({"a":1,"a":1})", "duplicate field `a` at line 1 column 10"},
  };
  for (const auto& [text, error] : refused) {
    SCOPED_TRACE(text);
    auto r = parse(text, DuplicateKeys::refuse);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), error);
  }
  // Keys are compared within one object only, so the same name in an outer, inner or neighbouring
  // object is no duplicate.
  EXPECT_TRUE(parse(R"({"a":{"b":1},"b":{"a":1}})", DuplicateKeys::refuse).has_value());
}

TEST(JsonParse, EscapesReadAsWhatTheyStandFor) {
  const std::string escaped = R"("\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00")";
  auto v = parse(escaped);
  ASSERT_TRUE(v.has_value()) << v.error();
  EXPECT_EQ(*v->if_string(), "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
  // The same text passed over.
  auto post = read_text<PostRec>(R"({"zz":)" + escaped + R"(,"id":"x"})");
  // Passing over a string must accept the same escapes as reading one, or an unknown key could
  // make a good record fail.
  ASSERT_TRUE(post.has_value()) << post.error();
}

// A script's string sliced inside a pair reads with U+FFFD in the half's
// place; the stored formats' reader still refuses it.
TEST(JsonParse, AScriptsLoneSurrogateReadsAsTheReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  const std::string smile = "\xf0\x9f\x98\x80";
  const struct {
    const char* name;
    std::string text;
    std::string read;
  } rows[] = {
      {"leading half at the end", R"("see \ud83d")", "see " + r},
      {"trailing half alone", R"("\ude00 later")", r + " later"},
      {"leading half before a letter", R"("\ud83dx")", r + "x"},
      {"leading half before another escape", R"("\ud83d\u0041")", r + "A"},
      {"two leading halves, then a pair", R"("\ud83d\ud83d\ude00")", r + smile},
      {"leading half before a quote escape", R"("\ud83d\"")", r + "\""},
      {"a whole pair", R"("\ud83d\ude00")", smile},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto lenient = parse_script_text(R"({"text":)" + row.text + "}");
    ASSERT_TRUE(lenient.has_value()) << lenient.error();
    EXPECT_EQ(*lenient->find("text")->if_string(), row.read);
    // Only the whole pair reads as exactly the smile, so it is the one row the strict reader has
    // to accept. The row with two leading halves reads as U+FFFD and the smile, which differs, so
    // parse must refuse it.
    EXPECT_EQ(parse(row.text).has_value(), row.read == smile);
  }
  // Everything else is refused as parse refuses it.
  for (const std::string_view bad :
       {R"("\ud83d\uzzzz")", R"("\ud83d\u12")", R"("\q")", "\"\xed\xa0\xbd\"", "[1,]"}) {
    SCOPED_TRACE(bad);
    auto lenient = parse_script_text(bad);
    ASSERT_FALSE(lenient.has_value());
    EXPECT_EQ(lenient.error(), parse(bad).error());
  }
}

TEST(JsonParse, NumbersKeepTheKindTheyWereWrittenAs) {
  // The integers sit at the edges of their kinds. -9223372036854775808 is the lowest int64 and
  // stays an integer; one lower becomes a double. -0 is a double as well, since an integer could
  // not keep its sign.
  auto v =
      parse("[0, 18446744073709551615, -9223372036854775808, -9223372036854775809, 1.5, 1e2, -0, 1e-400]");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Array& a = *v->if_array();
  EXPECT_EQ(a[0].kind(), Value::Kind::unsigned_int);
  EXPECT_EQ(a[1].if_unsigned(), UINT64_MAX);
  EXPECT_EQ(a[2].if_int64(), INT64_MIN);
  EXPECT_EQ(a[3].kind(), Value::Kind::floating);
  EXPECT_EQ(a[4].kind(), Value::Kind::floating);
  EXPECT_EQ(a[5].kind(), Value::Kind::floating);
  EXPECT_EQ(a[6].kind(), Value::Kind::floating);
  // Too small for a double, 1e-400 reads as zero, while 1e400 below is too large and refused.
  EXPECT_EQ(a[7].if_double(), 0.0);
  auto big = parse("1e400");
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error(), "number out of range at line 1 column 5");
  // Exponents at the ends of long long, where the place of the first digit
  // added to them would overflow.
  auto huge = parse("808e9223372036854775807");
  // In 808 the first digit stands two places above the units, so adding 2 to the largest long long
  // would overflow. The refusal must still come out as a plain range error.
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error(), "number out of range at line 1 column 23");
  auto tiny = parse("0.001e-9223372036854775808");
  ASSERT_TRUE(tiny.has_value()) << tiny.error();
  // The first digit that counts in 0.001 stands three places below the units, on top of the lowest
  // long long. The result is zero and not a refusal.
  EXPECT_EQ(tiny->if_double(), 0.0);
}

// Boost.JSON is the reference for which texts are JSON at all.
TEST(JsonParse, AcceptsExactlyWhatBoostJsonAccepts) {
  const std::string texts[] = {
      "{}",
      "[]",
      " 1 ",
      "\"\\u00e9\\ud83d\\ude00\"",
      "[1,2,]",
      "{\"a\":1,}",
      "{,}",
      "[01]",
      "[-]",
      "[1.]",
      "[.5]",
      "[1e]",
      "[1e+5]",
      "[-0.0e-0]",
      "tru",
      "nulll",
      "\"\\x\"",
      "\"abc",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "\"\t\"",
      "\"\x7f\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "[\"\xc3\xa9\"]",
      "[\"\xc3\"]",
      "{\"a\":[{\"b\":[null,true,false]}]}",
      "  \n\t\r[]\n",
      "[] []",
      "",
      "   ",
      "[1,[2,[3]]]",
      "-1",
      "--1",
      "+1",
      "1E5",
      "\"\\/\"",
  };
  boost::json::parse_options opts;
  // The deepest text here has four levels, so neither this limit nor the reader's own decides a
  // row, and only the grammar is compared.
  opts.max_depth = 1000;
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    boost::system::error_code ec;
    boost::json::parse(text, ec, {}, opts);
    // Only the verdicts are compared; the two readers word their errors differently.
    EXPECT_EQ(parse(text).has_value(), !ec);
  }
}

TEST(JsonWrite, EscapesOnlyWhatJsonNeeds) {
  EXPECT_EQ(quote("\"\\\b\t\n\f\r\x01\x1f\x7f/\xc3\xa9 \xe2\x80\xa8"),
            "\"\\\"\\\\\\b\\t\\n\\f\\r\\u0001\\u001f\x7f/\xc3\xa9 \xe2\x80\xa8\"");
  std::string all;
  // Stops below 0x80, because a single byte from there up is not valid UTF-8 and parse would
  // refuse the quoted text.
  for (int c = 1; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  auto back = parse(quote(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back->if_string(), all);
}

TEST(JsonWrite, KeyOrdersAndPrettyForm) {
  auto v = parse(R"({"b":1,"a":{"d":[],"c":{}},"é":-2,"Z":[1,{"y":true}]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(write(*v), R"({"b":1,"a":{"d":[],"c":{}},"é":-2,"Z":[1,{"y":true}]})");
  // Sorting goes by bytes and reaches into nested objects: Z is 0x5A, a is 0x61 and é starts with
  // 0xC3, so é comes last. Array elements keep their order.
  EXPECT_EQ(write(*v, KeyOrder::sorted), R"({"Z":[1,{"y":true}],"a":{"c":{},"d":[]},"b":1,"é":-2})");
  // Each level indents by two spaces, empty arrays and objects stay on one line, and the text ends
  // with a line break.
  EXPECT_EQ(write_pretty(*v, KeyOrder::sorted),
            "{\n"
            "  \"Z\": [\n"
            "    1,\n"
            "    {\n"
            "      \"y\": true\n"
            "    }\n"
            "  ],\n"
            "  \"a\": {\n"
            "    \"c\": {},\n"
            "    \"d\": []\n"
            "  },\n"
            "  \"b\": 1,\n"
            "  \"é\": -2\n"
            "}\n");
  EXPECT_EQ(write_pretty(Value(Array{})), "[]\n");
}

TEST(JsonWrite, DoublesUseTheShortestTextThatReadsBack) {
  // The rows pin where the form changes: 1e15 is written out but 1e16 takes an exponent, and 1e-5
  // is written out but 1e-6 is not. Whole values written out get a .0, without which they would
  // read back as integers.
  const std::pair<double, const char*> rows[] = {
      {0.5, "0.5"},
      {2.0, "2.0"},
      {1e16, "1e16"},
      {1e15, "1000000000000000.0"},
      {1.5e-7, "1.5e-7"},
      {0.0001, "0.0001"},
      {1e-5, "0.00001"},
      {1e-6, "1e-6"},
      {123.456, "123.456"},
      {-0.0, "-0.0"},
      {1.8446744073709552e19, "1.8446744073709552e19"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& [d, text] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(format_double(d), text);
    // -0.0 equals 0.0 in this comparison, so the sign of zero is held by the text check above.
    EXPECT_EQ(parse(text)->if_double(), d);
  }
  // JSON has no form for infinity, so it is written as null and does not read back as a number.
  EXPECT_EQ(write(Value(std::numeric_limits<double>::infinity())), "null");
}

}  // namespace
}  // namespace nolvane::json
