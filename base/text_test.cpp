/*
 * Checks the escapes of quoted_text, from plain text to ill-formed UTF-8, and the file names that
 * path_to_message_text takes from paths.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace nolvane {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
  struct Row {
    const char* name;
    // A std::string rather than a C string, since one case holds a NUL byte and has to give its
    // length, 4, to keep it.
    std::string text;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", "\"\""},
      {"plain", "Click", "\"Click\""},
      {"leading blank kept", " click", "\" click\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"single quote untouched", "it's", "\"it's\""},
      {"short escapes", std::string("\t\r\n\0", 4), "\"\\t\\r\\n\\0\""},
      {"other controls", "\x1b\x7f\xC2\x85\xC2\x9f", "\"\\u{1b}\\u{7f}\\u{85}\\u{9f}\""},
      {"no-break space and emoji copied", "\xC2\xA0\xF0\x9F\x91\x8D", "\"\xC2\xA0\xF0\x9F\x91\x8D\""},
      {"ill-formed bytes", "a\xE2\x82z\xFF", "\"a\\x{e2}\\x{82}z\\x{ff}\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(quoted_text(row.text), row.want);
  }
}

TEST(Text, PathToMessageText) {
  EXPECT_EQ(path_to_message_text("/home/a/Downloads/a.bin"), "a.bin");
  EXPECT_EQ(path_to_message_text("/"), "the file");
  // The byte 0xFF is never valid in UTF-8 and comes back as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(path_to_message_text(std::string("/x/a\xff.bin")), "a\xef\xbf\xbd.bin");
}

}  // namespace
}  // namespace nolvane
