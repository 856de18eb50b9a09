// What the cleaners of picture_clean.cpp (JPEG, PNG) and
// picture_clean_webp_gif.cpp (WebP, GIF) share. Not for use elsewhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/files/picture_clean.h"

namespace nolvane::core::files::detail {

using CleanResult = expected<CleanedPicture, PictureError>;

inline unexpected<PictureError> damaged(std::string_view reason) {
  return unexpected(PictureError::damaged(std::string(reason)));
}

// The readers below take positions the caller has checked against the input.
inline std::uint16_t be16(BytesView b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}

inline std::uint32_t be32(BytesView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

inline std::uint32_t le32(BytesView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

// Whether `text` lies whole in `b` at `at`; checks the bounds itself.
inline bool has_text(BytesView b, std::size_t at, std::string_view text) {
  if (at > b.size() || b.size() - at < text.size()) return false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    if (b[at + k] != static_cast<std::uint8_t>(text[k])) return false;
  }
  return true;
}

inline void append(Bytes& out, BytesView part) { out.insert(out.end(), part.begin(), part.end()); }

// The orientation as a cleaner gathers it from EXIF blocks: the last one
// found counts, and a block without one leaves the earlier value.
class FoundOrientation {
 public:
  void read(BytesView tiff) {
    if (auto value = read_exif_orientation(tiff)) value_ = value;
  }
  // Upright (1) needs no block; any other value is written back as found.
  std::optional<std::uint16_t> due() const {
    if (value_ && *value_ != 1) return value_;
    return std::nullopt;
  }

 private:
  std::optional<std::uint16_t> value_;
};

CleanResult clean_webp(BytesView in);
CleanResult clean_gif(BytesView in);

}  // namespace nolvane::core::files::detail
