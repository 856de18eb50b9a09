/*
 * Pins down how messages are written as JSON, read back and refused, down to the exact text.
 * Tables of rows do most of the work: one checks writing and reading against the same literal,
 * others feed hand-made text to parse_message_content and compare the result or the error. Reading
 * has three outcomes: a MessageContent, a ParsedContent::Newer for a later version or unknown
 * kind, or an error. Errors start with "malformed message" when the text cannot be read as a
 * message and "invalid message" when its content breaks a rule.
 */
#include "core/records/message.h"

#include <gtest/gtest.h>

namespace nolvane::core::records {
namespace {

// All three repeated letters are also hex digits, so the strings pass the lowercase hex checks.
// The count stands in parentheses because braces would build a two-character string from the codes
// 32 and 'a'. kPersonA has to sort before kPersonB: the roles.keys row and the unsorted admins row
// depend on it.
const std::string kPersonA(32, 'a');
const std::string kPersonB(32, 'b');
const std::string kHex64(64, 'c');
// Exactly 12 lowercase hex characters, as the agent id check demands. Another length would also
// move column 79 in the unknown review row.
const std::string kAgent = "0123456789ab";

using MC = MessageContent;

// Builds a file entry that passes validation, so a list filled with it can fail on its count
// alone. The values follow the field order name, size, type, ref, key, sha256; kHex64 passes as
// either of the last two.
FileIn file(std::string name) { return FileIn{std::move(name), 5, "text/plain", "ref-1", kHex64, kHex64}; }

// Each row works in both directions: its content must be written as exactly this JSON, and this
// JSON must be read as equal content. The text is compared as a string, so key order and left-out
// keys count too.
TEST(MessageContent, WritesExactTextsAndReadsThemBack) {
  struct Row {
    const char* name;
    MessageContent content;
    std::string json;
  };
  const Row rows[] = {
      {"post with text only", {MC::Post{"m1", "hi"}}, R"({"v":1,"id":"m1","kind":"post","text":"hi"})"},
      {"post with everything",
       {MC::Post{"m1",
                 "",
                 "m0",
                 {FileIn{"a.txt", UINT64_MAX, "text/plain", "r_1", kHex64, kHex64}},
                 {Mention{Mention::Person{kPersonA}}, Mention{Mention::Agent{kPersonA, kAgent}}},
                 std::pair{kAgent, Review::Edited}}},
       R"({"v":1,"id":"m1","kind":"post","text":"","reply_to":"m0","files":[{"name":"a.txt","size":18446744073709551615,)"
       R"("type":"text/plain","ref":"r_1","key":")" +
           kHex64 + R"(","sha256":")" + kHex64 + R"("}],"mentions":[{"person":")" + kPersonA +
           R"("},{"agent":")" + kPersonA + "/" + kAgent + R"("}],"agent":"0123456789ab","review":"edited"})"},
      {"edit with escapes",
       {MC::Edit{"m2", "m1", "q\"b\\n\n\t\x1f\x7f\xc3\xa9"}},
       "{\"v\":1,\"id\":\"m2\",\"kind\":\"edit\",\"target\":\"m1\",\"text\":"
       "\"q\\\"b\\\\n\\n\\t\\u001f\x7f\xc3\xa9\"}"},
      {"delete", {MC::Delete{"m3", "m1"}}, R"({"v":1,"id":"m3","kind":"delete","target":"m1"})"},
      {"react",
       {MC::React{"m4", "m1", "\xf0\x9f\x91\x8d"}},
       "{\"v\":1,\"id\":\"m4\",\"kind\":\"react\",\"target\":\"m1\",\"emoji\":\"\xf0\x9f\x91\x8d\"}"},
      {"seen", {MC::Seen{"m5", "m1"}}, R"({"v":1,"id":"m5","kind":"seen","target":"m1"})"},
      {"typing", {MC::Typing{"m6"}}, R"({"v":1,"id":"m6","kind":"typing"})"},
      {"room with name only", {MC::Room{"m7", "Team"}}, R"({"v":1,"id":"m7","kind":"room","name":"Team"})"},
      {"room with bare roles",
       {MC::Room{"m7", "Team", StatedRoles{3, kHex64}, "line\nline"}},
       R"({"v":1,"id":"m7","kind":"room","name":"Team","roles":{"n":3,"hash":")" + kHex64 +
           R"("},"description":"line\nline"})"},
      {"room with roles in full",
       {MC::Room{"m7", "Team",
                 StatedRoles{0,
                             kHex64,
                             EffectiveIn{std::nullopt, {}},
                             {{kPersonB, "bbbbbbbbbbbbbbbbbbbb"}, {kPersonA, "aaaaaaaaaaaaaaaaaaaa"}}}}},
       R"({"v":1,"id":"m7","kind":"room","name":"Team","roles":{"n":0,"hash":")" + kHex64 +
           R"(","effective":{"admins":[]},"keys":{")" + kPersonA + R"(":"aaaaaaaaaaaaaaaaaaaa",")" +
           kPersonB + R"(":"bbbbbbbbbbbbbbbbbbbb"}}})"},
      {"resume", {MC::Resume{"m8"}}, R"({"v":1,"id":"m8","kind":"resume"})"},
      {"profile",
       {MC::Profile{"m9", {RecordIn{"{\"a\":1}", "ab"}}}},
       R"({"v":1,"id":"m9","kind":"profile","records":[{"record":"{\"a\":1}","sig":"ab"}]})"},
      {"provider without model",
       {MC::Provider{"m10", kPersonA + "/agent." + kAgent + ".pc", "ollama-local"}},
       R"({"v":1,"id":"m10","kind":"provider","agent":")" + kPersonA + "/agent." + kAgent +
           R"(.pc","provider":"ollama-local","outside":false})"},
      {"provider with model",
       {MC::Provider{"m10", kPersonA + "/agent." + kAgent + ".pc", "other", "m-1", true}},
       R"({"v":1,"id":"m10","kind":"provider","agent":")" + kPersonA + "/agent." + kAgent +
           R"(.pc","provider":"other","model":"m-1","outside":true})"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure reported until the end of this loop pass.
    SCOPED_TRACE(row.name);
    auto written = row.content.to_json();
    // ASSERT leaves the test at once, so the dereference below never meets an error. The streamed
    // text is evaluated only on failure, so error() is not called on a good result.
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, row.json);
    // Reads the literal from the row and not the text just written, so a mistake in the writer
    // cannot be hidden by the same mistake in the reader.
    auto read = parse_message_content(row.json);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    // The content is wrapped because the reader may also return Newer; equality therefore covers
    // which alternative came back as well as the fields.
    EXPECT_EQ(*read, ParsedContent{row.content});
  }
}

// Reading is looser than writing: unknown keys are skipped, keys may come in another order, and a
// mention or file may be an array of its fields instead of an object.
TEST(MessageContent, ReadingPassesOverExtraKeysAndAcceptsArrayForms) {
  // The first mention is a one-element array holding the person; the second is an object whose
  // null person counts as absent, so it is not refused for naming both. The text key is left out,
  // which passes only because the post has a file: with neither, it is refused as an empty post.
  const std::string text =
      "  \n{\"x\":[{\"deep\":[[]]}],\"v\":1,\"kind\":\"post\",\"id\":\"m1\",\"reply_to\":null,"
      "\"mentions\":[[\"" +
      kPersonA + "\"],{\"agent\":\"" + kPersonB + "/" + kAgent +
      "\",\"person\":null}],\"files\":[[\"f\",1,\"t\",\"r\",\"" + kHex64 + "\",\"" + kHex64 + "\"]]}";
  auto read = parse_message_content(text);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // std::get throws on the wrong alternative, so a Newer result or another kind of message fails
  // the test here. The reference points into read and must not outlive it.
  const auto& post = std::get<MC::Post>(std::get<MessageContent>(read->value).value);
  EXPECT_EQ(post.text, "");
  EXPECT_FALSE(post.reply_to.has_value());
  // The extra parentheses keep the commas inside the braces from being taken as further macro
  // arguments.
  EXPECT_EQ(post.mentions,
            (std::vector<Mention>{{Mention::Person{kPersonA}}, {Mention::Agent{kPersonB, kAgent}}}));
  EXPECT_EQ(post.files, (std::vector<FileIn>{FileIn{"f", 1, "t", "r", kHex64, kHex64}}));
}

// Text that is sound but beyond this reader comes back as Newer and not as an error, so a caller
// can tell it from damage. It takes a v above 1, or v 1 with a kind the reader does not know.
TEST(MessageContent, NewerVersionsAndKindsAreToldApartFromDamage) {
  struct Row {
    const char* text;
    // Empty when kind is missing or is not a string. Under v 1 those two cases are errors instead,
    // as the refusal table shows.
    std::string kind;
    std::uint64_t v;
  };
  // Above v 1 the other fields are not held to the rules known here: the first row has a known
  // kind but no id, and is still not refused. In the last row v stays 1, as only the kind is
  // unknown.
  const Row rows[] = {
      {R"({"v":2,"kind":"post"})", "post", 2},
      {R"({"v":2})", "", 2},
      {R"({"v":7,"kind":["x"]})", "", 7},
      {R"({"v":1,"kind":"poll","id":"m1"})", "poll", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto read = parse_message_content(std::string_view(row.text));
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read, (ParsedContent{ParsedContent::Newer{row.kind, row.v}}));
  }
}

// The whole error text is compared, so a row fixes the wording, the reported position and, where
// several checks could fail, which of them comes first.
TEST(MessageContent, RefusalsComeWithTheirExactTexts) {
  // This opening is 21 characters long, and the columns expected in the rows built on it count
  // from there. With the id missing, the 11 characters of "text":"a"} put the closing brace at
  // column 32.
  const std::string post = R"({"v":1,"kind":"post",)";
  // Leaves both the roles object and the message open, so a row using it adds one more roles key
  // and ends with three closing braces.
  const std::string room =
      R"({"v":1,"kind":"room","id":"r","name":"n","roles":{"n":1,"hash":")" + kHex64 + R"(",)";
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // In the nesting row 14 characters stand before the first bracket and the message object is
  // itself one level, so the 127th bracket is level 128, at column 14 + 127 = 141. A repeated key
  // is reported where its second name ends, column 47. An agent without a review is reported even
  // though the id "a b" is bad too, so the pair is checked before the id. Person A, then A's
  // agent, then A again fails at index 2: a person and their agent count as different mentions.
  const Row rows[] = {
      {"empty", "", "malformed message: not a JSON object"},
      {"array", " []", "malformed message: not a JSON object"},
      {"not UTF-8", "{\"v\":1,\"kind\":\"post\",\"id\":\"\xc3\"}", "malformed message: not valid UTF-8"},
      {"version zero", R"({"v":0,"kind":"post","id":"m","text":"t"})",
       "malformed message: v must be at least 1"},
      {"no kind", R"({"v":1})", "malformed message: kind must be a string"},
      {"kind of another type", R"({"v":1,"kind":null})", "malformed message: kind must be a string"},
      {"v as a text", R"({"v":"1"})",
       "malformed message: invalid type: string \"1\", expected u64 at line 1 column 8"},
      {"v with a fraction", R"({"v":1.0})",
       "malformed message: invalid type: floating point `1.0`, expected u64 at line 1 column 8"},
      {"kind nested too deep", R"({"v":1,"kind":)" + std::string(127, '[') + std::string(127, ']') + "}",
       "malformed message: recursion limit exceeded at line 1 column 141"},
      {"missing id", post + R"("text":"a"})", "malformed message: missing field `id` at line 1 column 32"},
      {"key twice", post + R"("id":"m","text":"a","text":"b"})",
       "malformed message: duplicate field `text` at line 1 column 47"},
      {"null files", post + R"("id":"m","files":null})",
       "malformed message: invalid type: null, expected a sequence at line 1 column 42"},
      {"negative size", post + R"("id":"m","files":[["f",-1,"t","r","k","s"]]})",
       "malformed message: invalid value: integer `-1`, expected u64 at line 1 column 46"},
      {"short file", post + R"("id":"m","files":[["f",1]]})",
       "malformed message: invalid length 2, expected struct FileIn with 6 elements at line 1 column 46"},
      {"unknown review", post + R"("id":"m","text":"t","agent":")" + kAgent + R"(","review":"fine"})",
       "malformed message: unknown variant `fine`, expected `reviewed` or `edited` at line 1 column 79"},
      {"trailing text", post + R"("id":"m","text":"t"} {})",
       "malformed message: trailing characters at line 1 column 43"},
      {"edit without text", R"({"v":1,"kind":"edit","id":"m","target":"t"})",
       "malformed message: missing field `text` at line 1 column 43"},
      {"provider without outside", R"({"v":1,"kind":"provider","id":"m","agent":"a","provider":"other"})",
       "malformed message: missing field `outside` at line 1 column 65"},
      {"agent without review, even with a bad id",
       post + R"("id":"a b","text":"t","agent":")" + kAgent + R"("})",
       "invalid message: review: agent and review come only together"},
      {"bad id", post + R"("id":"a b","text":"t"})",
       "invalid message: id: may only hold letters, digits, '-' and '_'"},
      {"empty post", post + R"("id":"m"})", "invalid message: text: a post needs text or at least one file"},
      {"blank edit", R"({"v":1,"kind":"edit","id":"m","target":"t","text":" "})",
       "invalid message: text: an edit needs text"},
      {"both mention forms", post + R"("id":"m","text":"t","mentions":[{"person":"p","agent":"p/a"}]})",
       "invalid message: mentions[0]: must name a person or an agent, not both"},
      {"empty mention", post + R"("id":"m","text":"t","mentions":[{}]})",
       "invalid message: mentions[0]: must name a person or an agent"},
      {"agent mention without person",
       post + R"("id":"m","text":"t","mentions":[{"agent":"/0123456789ab"}]})",
       "invalid message: mentions[0]: an agent mention is \"<person>/<agent id>\""},
      {"agent mention with two slashes", post + R"("id":"m","text":"t","mentions":[{"agent":"a/b/c"}]})",
       "invalid message: mentions[0]: an agent mention is \"<person>/<agent id>\""},
      {"agent id in upper case",
       post + R"("id":"m","text":"t","mentions":[{"agent":")" + kPersonA + R"(/0123456789AB"}]})",
       "invalid message: mentions[0].agent: must be exactly 12 lower-case hex characters"},
      {"person mentioned twice",
       post + R"("id":"m","text":"t","mentions":[[")" + kPersonA + R"("],{"agent":")" + kPersonA + "/" +
           kAgent + R"("},{"person":")" + kPersonA + R"("}]})",
       "invalid message: mentions[2]: the same person or agent is mentioned twice"},
      {"bad person", post + R"("id":"m","text":"t","mentions":[{"person":"A"}]})",
       "invalid message: mentions[0].person: must be exactly 32 lowercase hex characters"},
      {"dot file", post + R"("id":"m","files":[["..",1,"t","r",")" + kHex64 + R"(",")" + kHex64 + R"("]]})",
       "invalid message: files[0].name: may not be '.' or '..'"},
      {"file name with a backslash",
       post + R"("id":"m","files":[["a\\b",1,"t","r",")" + kHex64 + R"(",")" + kHex64 + R"("]]})",
       "invalid message: files[0].name: may not hold control characters, '/' or '\\'"},
      {"upper-case file key",
       post + R"("id":"m","files":[["a",1,"t","r","C)" + kHex64.substr(1) + R"(",")" + kHex64 + R"("]]})",
       "invalid message: files[0].key: must be exactly 64 lowercase hex characters"},
      {"emoji with a no-break space",
       "{\"v\":1,\"kind\":\"react\",\"id\":\"m\",\"target\":\"t\",\"emoji\":\"a\xc2\xa0\"}",
       "invalid message: emoji: may not hold whitespace or control characters"},
      {"emoji of 33 bytes",
       R"({"v":1,"kind":"react","id":"m","target":"t","emoji":")" + std::string(33, 'x') + R"("})",
       "invalid message: emoji: must be at most 32 bytes"},
      {"description with a carriage return",
       R"({"v":1,"kind":"room","id":"r","name":"n","description":"a\rb"})",
       "invalid message: description: may not hold control characters other than line breaks"},
      {"empty description", R"({"v":1,"kind":"room","id":"r","name":"n","description":""})",
       "invalid message: description: must not be empty; leave it out for no description"},
      {"unsorted admins", room + R"("effective":{"admins":[")" + kPersonB + R"(",")" + kPersonA + R"("]}}})",
       "invalid message: roles.effective.admins: must be sorted and without the same person twice"},
      {"admin twice", room + R"("effective":{"admins":[")" + kPersonA + R"(",")" + kPersonA + R"("]}}})",
       "invalid message: roles.effective.admins: must be sorted and without the same person twice"},
      {"owner among admins",
       room + R"("effective":{"owner":")" + kPersonA + R"(","admins":[")" + kPersonA + R"("]}}})",
       "invalid message: roles.effective.admins[0]: must not name the owner"},
      {"bad fingerprint", room + R"("keys":{")" + kPersonA + R"(":"ABCDEFABCDEFABCDEFAB"}}})",
       "invalid message: roles.keys: each fingerprint must be exactly 20 lower-case hex characters"},
      {"no records", R"({"v":1,"kind":"profile","id":"m","records":[]})",
       "invalid message: records: a profile message needs at least one record"},
      {"empty record", R"({"v":1,"kind":"profile","id":"m","records":[["r","s"],["","s"]]})",
       "invalid message: records[1].record: must not be empty"},
      {"provider of a device",
       R"({"v":1,"kind":"provider","id":"m","agent":"p/pc","provider":"other","outside":false})",
       "invalid message: agent: must be an agent key identity, not a device"},
      {"provider not an identity",
       R"({"v":1,"kind":"provider","id":"m","agent":"p","provider":"other","outside":false})",
       "invalid message: agent: an identity is \"person/device\": p"},
      {"provider word in another case",
       R"({"v":1,"kind":"provider","id":"m","agent":"p/agent.0123456789ab.pc","provider":"Anthropic","outside":false})",
       "invalid message: provider: must be anthropic, ollama-local, ollama-cloud or other"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = parse_message_content(row.text);
    // Stops at a row that was wrongly accepted, because error() may be called only on a result
    // that holds no value.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), row.error);
  }
}

// Each list is tried at its edge: the largest allowed count passes and one more is refused. The
// file part goes through to_json, which shows that writing runs the checks itself and returns the
// error in place of any text.
TEST(MessageContent, ListLimitsAndWritingChecksFirst) {
  MC::Post post{"m", ""};
  // The 32 entries are equal, and that is allowed: file names in a post need not differ, so the
  // 33rd can fail only on the count.
  post.files.assign(32, file("f"));
  EXPECT_TRUE(MessageContent{post}.to_json().has_value());
  post.files.push_back(file("f"));
  EXPECT_EQ(MessageContent{post}.to_json().error(),
            ContentError::invalid("files: at most 32 files are allowed"));

  MC::Post mentions{"m", "t"};
  // Makes 33 different people, because a repeated one is an error of its own and could hide the
  // count error. The last two characters are i in hex: 31 gives "1f" and 32 gives "20".
  for (int i = 0; i < 33; ++i) {
    std::string person(32, '0');
    person[30] = "0123456789abcdef"[i / 16];
    person[31] = "0123456789abcdef"[i % 16];
    mentions.mentions.push_back(Mention{Mention::Person{person}});
  }
  EXPECT_EQ(validate_message_content(MessageContent{mentions}).error(),
            ContentError::invalid("mentions: at most 32 people may be mentioned"));
  // Back to 32 people, which pass, so the refusal above came from the count and not from one of
  // the entries.
  mentions.mentions.pop_back();
  EXPECT_TRUE(validate_message_content(MessageContent{mentions}).has_value());

  // Equal records are accepted, unlike equal mentions, so one value can fill the list up to the
  // limit of 400.
  MC::Profile profile{"m", std::vector<RecordIn>(400, RecordIn{"r", "s"})};
  EXPECT_TRUE(validate_message_content(MessageContent{profile}).has_value());
  profile.records.push_back(RecordIn{"r", "s"});
  EXPECT_EQ(validate_message_content(MessageContent{profile}).error(),
            ContentError::invalid("records: at most 400 records are allowed"));

  // A single blank is enough text for a post, while the refusal table shows the same text refused
  // in an edit.
  EXPECT_EQ((MessageContent{MC::Post{"m", " "}}.to_json().value()),
            R"({"v":1,"id":"m","kind":"post","text":" "})");
}

// Calls the single-field checks directly. Where a check takes a field name, that name becomes the
// start of its error text, so one check can serve fields with different names.
TEST(MessageContent, SharedFieldChecks) {
  struct Row {
    const char* name;
    // Filled in while the table is built, so the checks have all run before the loop starts and
    // the loop only compares results.
    FieldCheck result;
    std::string error;  // empty when the value passes
  };
  // The bytes c2 85 are U+0085, a control character that takes two bytes in UTF-8; looking only
  // for single bytes below 0x20 would miss it.
  const std::string nbsp_name = "a\xc2\x85";
  // File names are measured in characters but emoji in bytes: 255 two-byte characters, 510 bytes
  // in all, pass as a name, while eight four-byte emoji exactly fill the limit of 32 bytes. With
  // both file fields empty the name is reported, so it is checked first. An author with a slash is
  // read as an identity whose device part must be valid; one without is held to the letters of an
  // id.
  const Row rows[] = {
      {"id of 64 bytes", check_id_text("id", std::string(64, 'a')), ""},
      {"id of 65 bytes", check_id_text("id", std::string(65, 'a')), "id: must be at most 64 characters"},
      {"empty id", check_id_text("id", ""), "id: must not be empty"},
      {"file name of 255 two-byte characters",
       check_file_name("name",
                       [] {
                         // The fill constructor of std::string repeats a single char, so a
                         // character of two bytes has to be appended in a loop.
                         std::string s;
                         for (int i = 0; i < 255; ++i) s += "\xc3\xa9";
                         return s;
                       }()),
       ""},
      {"file name of 256 characters", check_file_name("name", std::string(256, 'a')),
       "name: must be at most 255 characters"},
      {"hidden file", check_file_name("name", ".hidden"), ""},
      {"three dots", check_file_name("name", "..."), ""},
      {"file name with U+0085", check_file_name("name", nbsp_name),
       "name: may not hold control characters, '/' or '\\'"},
      {"file fields name first", check_file_fields("", ""), "name: must not be empty"},
      {"file type of 128", check_file_type("type", std::string(128, 't')),
       "type: must be at most 127 characters"},
      {"ref with a dot", check_ref_text("ref", "a.b"), "ref: may only hold letters, digits, '-' and '_'"},
      {"emoji of 32 bytes",
       check_emoji("\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"
                   "\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80"),
       ""},
      {"room name of 101", check_room_name(std::string(101, 'n')), "name: must be at most 100 characters"},
      {"room name with a tab", check_room_name("a\tb"), "name: may not hold control characters"},
      {"model of 65", check_model(std::string(65, 'm')), "model: must be at most 64 characters"},
      {"empty model", check_model(""), ""},
      {"author id", check_author("abc"), ""},
      {"author agent", check_author("p/agent.0123456789ab.pc"), ""},
      {"author with a bad device", check_author("p/a.b"), "author: not a device name: a.b"},
      {"author with spaces", check_author("a b"), "author: may only hold letters, digits, '-' and '_'"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.error.empty()) {
      EXPECT_TRUE(row.result.has_value()) << row.result.error().text;
    } else {
      ASSERT_FALSE(row.result.has_value());
      // The rows hold only the field and the reason; the "invalid message: " that message() shows
      // in the refusal table is not part of them.
      EXPECT_EQ(row.result.error(), ContentError::invalid(row.error));
    }
  }
}

}  // namespace
}  // namespace nolvane::core::records
