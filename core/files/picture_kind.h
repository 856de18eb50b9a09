// The kind of a picture file told from its first bytes, without decoding
// anything. The names are shown to people inside messages and warnings.
#pragma once

#include <optional>
#include <string_view>

#include "base/bytes.h"

namespace nolvane::core::files {

// One of "JPEG", "PNG", "WebP", "GIF", "BMP", "ICO", "CUR", "PSD",
// "JPEG XL", "JPEG 2000", "HEIC", "AVIF", "TIFF" (checked in this order,
// the first match deciding), or none. Looks only at bytes that are there.
std::optional<std::string_view> picture_kind(BytesView bytes);

}  // namespace nolvane::core::files
