// The character properties of base/unicode.h, which need ICU's data (the
// rest of the text functions, in unicode.cpp, need none of ICU's library).
#include <unicode/uchar.h>

#include <cstddef>

#include "base/unicode.h"
#include "base/utf8_chars.h"

namespace nolvane {

using detail::for_each_char;

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool has_white_space(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    found = c >= 0 && is_white_space(static_cast<char32_t>(c));
    return !found;
  });
  return found;
}

std::string_view trim_white_space_start(std::string_view text) {
  std::size_t keep_from = text.size();
  for_each_char(text, [&](UChar32 c, std::size_t begin, std::size_t) {
    if (c >= 0 && is_white_space(static_cast<char32_t>(c))) return true;
    keep_from = begin;
    return false;
  });
  return text.substr(keep_from);
}

std::string_view trim_white_space_end(std::string_view text) {
  // Forward scan: stepping back through UTF-8 cannot tell where an ill-formed
  // run began, and the texts here are short.
  std::size_t keep_to = 0;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t end) {
    if (c < 0 || !is_white_space(static_cast<char32_t>(c))) keep_to = end;
    return true;
  });
  return text.substr(0, keep_to);
}

std::string_view trim_white_space(std::string_view text) {
  return trim_white_space_end(trim_white_space_start(text));
}

}  // namespace nolvane
