// Byte strings for the picture tests, built from numbers, text and pieces.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string_view>

#include "base/bytes.h"

namespace nolvane::core::files::testing {

inline Bytes bytes(std::initializer_list<int> list) {
  Bytes out;
  for (int b : list) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

template <typename... Parts>
Bytes cat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}

inline Bytes cut_last(Bytes b) {
  b.pop_back();
  return b;
}

}  // namespace nolvane::core::files::testing
