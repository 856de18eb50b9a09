/*
 * Checks the text functions of base/unicode.h against literal bytes and code points. The first
 * table sends each row through the validity check, both lossy readers, the counter and the
 * decoder, so they have to agree on where an ill-formed sequence ends. The other tests follow the
 * position of next_utf8, write characters and read them back, and compare the character classes,
 * scans and trims with expected results.
 */
#include "base/unicode.h"

#include <gtest/gtest.h>

namespace nolvane {
namespace {

constexpr const char* kFffd = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyReading) {
  struct Row {
    const char* name;
    std::string bytes;
    bool valid;
    std::string lossy;
    std::size_t chars;
  };
  // A std::string, because the rows join it to literals with +, which two plain char pointers do
  // not allow.
  const std::string r = kFffd;
  // Replacements follow what could still begin a character: E2 82 may start a three-byte one and
  // becomes a single U+FFFD, but 80 can never follow E0, so E0 80 80 becomes three. The NUL row
  // gives a length of 3, since a bare literal would end at the NUL.
  const Row rows[] = {
      {"empty", "", true, "", 0},
      {"ascii", "ab", true, "ab", 2},
      {"two to four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", true,
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
      {"noncharacter is a scalar value", "\xEF\xBF\xBE", true, "\xEF\xBF\xBE", 1},
      {"last before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF", 1},
      {"first after the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80", 1},
      {"U+10FFFF", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF", 1},
      {"nul is a character", std::string("a\0b", 3), true, std::string("a\0b", 3), 3},
      // Bad rows: one U+FFFD per maximal subpart.
      {"lone continuation", "a\x80z", false, "a" + r + "z", 3},
      {"truncated three-byte", "\xE2\x82z", false, r + "z", 2},
      {"truncated four-byte at end", "\xF0\x9F\x98", false, r, 1},
      {"overlong two-byte", "\xC0\x80", false, r + r, 2},
      {"overlong three-byte", "\xE0\x80\x80", false, r + r + r, 3},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", false, r + r + r + r, 4},
      {"truncated two-byte at end", "a\xC3", false, "a" + r, 2},
      {"surrogate", "\xED\xA0\x80", false, r + r + r, 3},
      {"last surrogate", "\xED\xBF\xBF", false, r + r + r, 3},
      {"surrogate pair in UTF-8 form", "\xED\xA0\xBD\xED\xB8\x80", false, r + r + r + r + r + r, 6},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, r + r + r + r, 4},
      {"lead byte above U+10FFFF", "\xF5\x80\x80\x80", false, r + r + r + r, 4},
      {"invalid lead byte", "\xFF", false, r, 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_valid_utf8(row.bytes), row.valid);
    EXPECT_EQ(utf8_lossy(row.bytes), row.lossy);
    EXPECT_EQ(utf8_lossy(to_bytes(row.bytes)), row.lossy);
    EXPECT_EQ(char_count(row.bytes), row.chars);
    EXPECT_EQ(decode_utf8(row.bytes).size(), row.chars);
  }
}

TEST(Utf8, NextStepsOverCharactersAndBadRuns) {
  // The z after \x82 is no hex digit, so it ends the escape; a letter from a to f there would be
  // read as part of it.
  const std::string text = "a\xE2\x82z\xF0\x9F\x98\x80";
  std::size_t pos = 0;
  EXPECT_EQ(next_utf8(text, pos), U'a');
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(next_utf8(text, pos), std::nullopt);  // truncated sequence, both bytes
  // The a takes offset 0 and the bad bytes offsets 1 and 2, so reading resumes at the z.
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_utf8(text, pos), U'z');
  EXPECT_EQ(next_utf8(text, pos), char32_t{0x1F600});
  EXPECT_EQ(pos, text.size());
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  // Encoded lengths of 1, 2, 3, 4 and 4 bytes, up to the last scalar value.
  const std::u32string chars = {U'a', 0xE9, 0x20AC, 0x1F600, 0x10FFFF};
  std::string text;
  for (char32_t c : chars) append_utf8(text, c);
  EXPECT_EQ(decode_utf8(text), chars);
  std::string bad;
  // The first surrogate and the first value past U+10FFFF: neither has a UTF-8 form.
  append_utf8(bad, 0xD800);
  append_utf8(bad, 0x110000);
  EXPECT_EQ(bad, std::string(kFffd) + kFffd);
  EXPECT_EQ(decode_utf8("\xC3"), std::u32string(1, kReplacementChar));
}

TEST(CharClasses, Table) {
  struct Row {
    char32_t c;
    bool control, white, alpha, numeric;
  };
  // Values sit on both sides of the control ranges: 1F and 20, 7E and 7F, 9F and A0. The columns
  // are independent, as U+0009 is both control and white space.
  const Row rows[] = {
      {0x00, true, false, false, false},
      {0x09, true, true, false, false},
      {0x0A, true, true, false, false},
      {0x1F, true, false, false, false},  // not White_Space, unlike some isspace()
      {0x20, false, true, false, false},
      {0x7E, false, false, false, false},
      {0x7F, true, false, false, false},
      {0x85, true, true, false, false},
      {0x9F, true, false, false, false},
      {0xA0, false, true, false, false},
      {0x1680, false, true, false, false},
      {0x2000, false, true, false, false},
      {0x200A, false, true, false, false},
      {0x200B, false, false, false, false},  // zero-width space is not
      {0x180E, false, false, false, false},
      {0x2028, false, true, false, false},
      {0x2029, false, true, false, false},
      {0x202F, false, true, false, false},
      {0x205F, false, true, false, false},
      {0x3000, false, true, false, false},
      {U'a', false, false, true, false},
      {0xAA, false, false, true, false},
      {0xE9, false, false, true, false},
      {0x4E00, false, false, true, false},
      {0x0345, false, false, true, false},  // combining ypogegrammeni is Alphabetic
      {0x00D7, false, false, false, false},
      {U'_', false, false, false, false},
      {U'7', false, false, false, true},
      {0x0661, false, false, false, true},
      {0x2167, false, false, true, true},  // Roman numeral: Nl and Alphabetic
      {0x00BD, false, false, false, true},
      {0x2460, false, false, false, true},
  };
  for (const auto& row : rows) {
    // Cast to an integer, as C++20 streams delete output of char32_t.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(row.c));
    EXPECT_EQ(is_control_char(row.c), row.control);
    EXPECT_EQ(is_white_space(row.c), row.white);
    EXPECT_EQ(is_alphabetic(row.c), row.alpha);
    EXPECT_EQ(is_numeric(row.c), row.numeric);
    EXPECT_EQ(is_alphanumeric(row.c), row.alpha || row.numeric);
  }
}

TEST(TextScans, ControlAndWhiteSpace) {
  EXPECT_TRUE(has_control_char("a\rb"));
  EXPECT_TRUE(has_control_char("a\xC2\x85"));  // NEL, U+0085
  // U+00A0 lies just past the control range. The space also keeps the b out of the hex escape.
  EXPECT_FALSE(has_control_char("a\xC2\xA0 b"));
  EXPECT_FALSE(has_control_char("\xC2"));  // ill-formed is no control character
  EXPECT_TRUE(has_white_space("\xF0\x9F\x91\x8D\xC2\xA0"));
  EXPECT_FALSE(has_white_space("\xF0\x9F\x91\x8D\xE2\x80\x8B"));
}

TEST(Trim, WhiteSpaceAtEnds) {
  struct Row {
    const char* name;
    std::string text;
    // start and end name the side that was trimmed: for " a b " start keeps the last blank and end
    // keeps the first.
    std::string both, start, end;
  };
  const Row rows[] = {
      {"empty", "", "", "", ""},
      {"only blanks", " \t\n\xE3\x80\x80", "", "", ""},
      {"inner kept", " a b ", "a b", "a b ", " a b"},
      {"no-break spaces", "\xC2\xA0x\xE2\x80\xAF", "x", "x\xE2\x80\xAF", "\xC2\xA0x"},
      {"zero-width space stays", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
      {"ill-formed byte stays", " \xC3 ", "\xC3", "\xC3 ", " \xC3"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // In the ill-formed row C3 is a lead byte without its continuation, so it is an error of one
    // byte and the blank after it is still trimmed.
    EXPECT_EQ(trim_white_space(row.text), row.both);
    EXPECT_EQ(trim_white_space_start(row.text), row.start);
    EXPECT_EQ(trim_white_space_end(row.text), row.end);
  }
}

}  // namespace
}  // namespace nolvane
