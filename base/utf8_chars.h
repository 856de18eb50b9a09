// Walking UTF-8 text character by character, shared by the text functions
// of base/unicode.h (ICU's macros only, none of its library).
#pragma once

#include <unicode/utf8.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace nolvane::detail {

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

}  // namespace nolvane::detail
