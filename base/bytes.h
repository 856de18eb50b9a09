// Byte strings and views shared by every module.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

inline Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string to_string(BytesView bytes) { return std::string(bytes.begin(), bytes.end()); }

// Concatenation of any number of byte views. Sized first and copied into:
// GCC 12 warns falsely of an overflow where vector::insert follows reserve.
template <typename... Views>
Bytes concat(const Views&... views) {
  Bytes out((BytesView(views).size() + ... + 0));
  auto at = out.begin();
  ((at = std::ranges::copy(BytesView(views), at).out), ...);
  return out;
}

}  // namespace nolvane
