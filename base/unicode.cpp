#include "base/unicode.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace nolvane {
namespace {

// Calls f(c, begin, end) for each character of `text` until f gives false; an
// ill-formed sequence arrives as a negative c. U8_NEXT consumes one maximal
// subpart per error, the substitution WHATWG and most UTF-8 readers use.
template <typename F>
void for_each_char(std::string_view text, F&& f) {
  // ICU indexes with int32_t; reading each character from a window of at most
  // four bytes keeps texts of any length exact.
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const int32_t window = static_cast<int32_t>(std::min<std::size_t>(U8_MAX_LENGTH, text.size() - pos));
    int32_t i = 0;
    UChar32 c;
    U8_NEXT(s + pos, i, window, c);
    const std::size_t end = pos + static_cast<std::size_t>(i);
    if (!f(c, pos, end)) return;
    pos = end;
  }
}

}  // namespace

std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) {
  std::optional<char32_t> out;
  for_each_char(text.substr(pos), [&](UChar32 c, std::size_t, std::size_t end) {
    if (c >= 0) out = static_cast<char32_t>(c);
    pos += end;
    return false;
  });
  return out;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_white_space(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE); }

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_numeric(char32_t c) {
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(c));
  return (mask & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0;
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) { return valid = c >= 0; });
  return valid;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_char(bytes, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      append_utf8(out, kReplacementChar);
    } else {
      out.append(bytes.substr(begin, end - begin));
    }
    return true;
  });
  return out;
}

std::string utf8_lossy(BytesView bytes) {
  return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    out.push_back(c < 0 ? kReplacementChar : static_cast<char32_t>(c));
    return true;
  });
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t n = 0;
  std::size_t end = text.size();
  for_each_char(text, [&](UChar32, std::size_t start, std::size_t) {
    if (n == max_chars) {
      end = start;
      return false;
    }
    ++n;
    return true;
  });
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for_each_char(text, [&](UChar32, std::size_t, std::size_t) {
    ++n;
    return true;
  });
  return n;
}

bool has_control_char(std::string_view text) {
  bool found = false;
  for_each_char(text, [&](UChar32 c, std::size_t, std::size_t) {
    found = c >= 0 && is_control_char(static_cast<char32_t>(c));
    return !found;
  });
  return found;
}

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
