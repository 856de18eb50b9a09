#include "core/text/invisible.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvane::core::text {
namespace {

TEST(InvisibleCharacters, FoundAndShown) {
  struct Row {
    const char* name;
    std::string text;
    std::vector<InvisibleChar> found;
    std::string shown;
  };
  const Row rows[] = {
      {"plain text", "hello", {}, "hello"},
      {"empty", "", {}, ""},
      {"zero width space", "pay\u200Bpal", {{3, 0x200B}}, "pay[U+200B]pal"},
      {"soft hyphen and grapheme joiner", "a\u00ADb\u034F", {{1, 0xAD}, {4, 0x34F}}, "a[U+00AD]b[U+034F]"},
      {"tag characters in five digits",
       "\U000E0001\U000E0041",
       {{0, 0xE0001}, {4, 0xE0041}},
       "[U+E0001][U+E0041]"},
      {"bidi override", "x\u202Ey", {{1, 0x202E}}, "x[U+202E]y"},
      // Range ends: the first and last of a range are in, their outer neighbours not.
      {"range ends",
       "\u2060\u206F\u2070\uFE0D\uFE10",
       {{0, 0x2060}, {3, 0x206F}, {9, 0xFE0D}},
       "[U+2060][U+206F]\u2070[U+FE0D]\uFE10"},
      {"a letter with a combining accent", "e\u0301", {}, "e\u0301"},
      {"joiner between two emoji stays", "\U0001F469\u200D\U0001F4BB", {}, "\U0001F469\u200D\U0001F4BB"},
      {"joiner between two Arabic letters stays", "\u0644\u200C\u0627", {}, "\u0644\u200C\u0627"},
      {"joiner between ASCII letters", "a\u200Db", {{1, 0x200D}}, "a[U+200D]b"},
      {"joiner at the start", "\u200C\u0644", {{0, 0x200C}}, "[U+200C]\u0644"},
      {"joiner at the end", "\u0644\u200D", {{2, 0x200D}}, "\u0644[U+200D]"},
      {"joiner next to white space", "\u0644\u200D\u00A0", {{2, 0x200D}}, "\u0644[U+200D]\u00A0"},
      // The character before counts even when it was reported itself.
      {"joiner after an invisible one",
       "\u0644\u200B\u200D\u0627",
       {{2, 0x200B}, {5, 0x200D}},
       "\u0644[U+200B][U+200D]\u0627"},
      {"a lone selector at the start", "\uFE0Fhi", {{0, 0xFE0F}}, "[U+FE0F]hi"},
      {"selector after a digit (keycap) stays", "1\uFE0F\u20E3", {}, "1\uFE0F\u20E3"},
      {"selector after an emoji stays", "\u2764\uFE0F", {}, "\u2764\uFE0F"},
      {"selector after a joiner stays", "\U0001F469\u200D\uFE0F", {}, "\U0001F469\u200D\uFE0F"},
      {"selector after a space", "a \uFE0E", {{2, 0xFE0E}}, "a [U+FE0E]"},
      {"second of two selectors", "\u2764\uFE0F\uFE0F", {{6, 0xFE0F}}, "\u2764\uFE0F[U+FE0F]"},
      {"selector after an invisible one", "a\u200B\uFE0F", {{1, 0x200B}, {4, 0xFE0F}}, "a[U+200B][U+FE0F]"},
      // Broken bytes read as U+FFFD, which is visible, and are copied as they are.
      {"ill-formed bytes around a joiner", "\xFF\u200D\xFE", {}, "\xFF\u200D\xFE"},
      {"ill-formed byte then a space", "\xC3 \u200B", {{2, 0x200B}}, "\xC3 [U+200B]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(find_invisible_characters(row.text), row.found);
    EXPECT_EQ(show_invisible_characters(row.text), row.shown);
  }
}

// A text that holds the mark's spelling literally looks like the real thing,
// and marks are never nested.
TEST(InvisibleCharacters, ShowingTwiceChangesNothingMore) {
  const std::string once = show_invisible_characters("a\u200Bb\U000E0041");
  EXPECT_EQ(once, "a[U+200B]b[U+E0041]");
  EXPECT_EQ(show_invisible_characters(once), once);
}

TEST(CollapseWhitespace, RunsBecomeOneSpace) {
  struct Row {
    const char* name;
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"nothing to do", "a b", "a b"},
      {"ends dropped", " \t a b \r\n", "a b"},
      {"only white space", " \n\u3000 ", ""},
      {"empty", "", ""},
      {"a mixed run", "a\t\n\v\f\r \u0085\u00A0\u1680b", "a b"},
      {"the wide spaces", "a\u2000\u200Ab\u2028c\u2029d\u202Fe\u205Ff\u3000g", "a b c d e f g"},
      // Neither is White_Space: the zero width space and the joiner stay.
      {"zero width characters are not white space", "a\u200B b\u200D", "a\u200B b\u200D"},
      {"broken bytes kept", "\xFF  \xFE", "\xFF \xFE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(collapse_whitespace(row.text), row.want);
  }
}

TEST(CutWithEllipsis, CountsCharacters) {
  const std::string e120(120, 'e');
  struct Row {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string want;
  };
  const Row rows[] = {
      {"exactly the limit stays whole", e120, 120, e120},
      {"one more is cut to limit - 1", e120 + "f", 120, std::string(119, 'e') + "\u2026"},
      {"characters, not bytes", "\u00E9\u00E9\u00E9", 3, "\u00E9\u00E9\u00E9"},
      {"multi-byte cut on a character edge", "\U0001F600\U0001F600\U0001F600", 2, "\U0001F600\u2026"},
      {"limit one", "ab", 1, "\u2026"},
      {"limit zero", "ab", 0, ""},
      {"empty", "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cut_with_ellipsis(row.text, row.limit), row.want);
  }
}

}  // namespace
}  // namespace nolvane::core::text
