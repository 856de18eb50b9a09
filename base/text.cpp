/*
 * Builds the text that error messages show: quoted and escaped strings, ASCII case changes and
 * file names. quoted_text decodes one character at a time with next_utf8 and picks an escape for
 * it, or copies its original bytes.
 */
#include "base/text.h"

#include <fmt/format.h>

#include "base/unicode.h"

namespace nolvane {

std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t begin = pos;
    // Moves pos past the character or the ill-formed sequence, so [begin, pos) is what was read
    // and the loop advances in both cases.
    const auto c = next_utf8(text, pos);
    if (!c) {
      // Bytes rather than U+FFFD, so that a real U+FFFD and a broken byte
      // read differently in a message.
      for (std::size_t i = begin; i < pos; ++i) {
        // The doubled braces print as single ones, so byte 0xFF becomes \x{ff}. The cast keeps it
        // at 255 where char is signed.
        out += fmt::format("\\x{{{:02x}}}", static_cast<unsigned char>(text[i]));
      }
      continue;
    }
    switch (*c) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_control_char(*c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(*c));
        } else {
          out.append(text.substr(begin, pos - begin));
        }
    }
  }
  out += '"';
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string path_to_message_text(const std::filesystem::path& path) {
  const std::filesystem::path name = path.filename();
  // Empty for a path such as "/" or one ending in a slash.
  if (name.empty()) return "the file";
  return utf8_lossy(std::string_view(name.native()));
}

}  // namespace nolvane
