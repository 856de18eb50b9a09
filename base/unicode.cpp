/*
 * Decodes, checks, repairs and measures UTF-8, mostly through for_each_char. That helper hands a
 * callback each code point, negative for an ill-formed sequence, with its begin and end offsets,
 * and stops when the callback returns false.
 */
#include "base/unicode.h"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

#include "base/utf8_chars.h"

namespace nolvane {

using detail::for_each_char;

// Gives nullopt for an ill-formed sequence but still moves pos past it. pos must not exceed
// text.size(), or substr throws.
std::optional<char32_t> next_utf8(std::string_view text, std::size_t& pos) {
  std::optional<char32_t> out;
  for_each_char(text.substr(pos), [&](UChar32 c, std::size_t, std::size_t end) {
    if (c >= 0) out = static_cast<char32_t>(c);
    // The offset counts from the old pos, where the substring began, hence the addition.
    pos += end;
    return false;
  });
  return out;
}

bool is_control_char(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

bool is_valid_utf8(std::string_view text) {
  bool valid = true;
  // Assigns and returns the same value, so the walk ends at the first ill-formed sequence.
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
  // U8_APPEND_UNSAFE does no checking, so surrogates and values above U+10FFFF are replaced first.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  uint8_t buf[U8_MAX_LENGTH];
  int32_t n = 0;
  U8_APPEND_UNSAFE(buf, n, static_cast<UChar32>(c));
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) {
  std::size_t n = 0;
  // Stays at the full size when the text has no more than max_chars characters.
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

// An ill-formed sequence counts as one character, matching the one U+FFFD that decode_utf8 gives
// for it.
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
    // Ill-formed sequences are passed over, not reported as control characters.
    found = c >= 0 && is_control_char(static_cast<char32_t>(c));
    return !found;
  });
  return found;
}

}  // namespace nolvane
