/*
 * Names a picture format by comparing fixed signatures at the start of the input, with closer
 * looks at BMP and at the ftyp box of HEIC and AVIF, whose opening bytes alone say too little. The
 * tests run in a fixed order and the first match returns, so moving one can change the answer for
 * inputs that fit two of them. Input that is too short for a signature just fails to match it.
 */
#include "core/files/picture_kind.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <initializer_list>

namespace nolvane::core::files {

namespace {

// Takes bytes as a list because several signatures contain zeros, where a string literal turned
// into a string_view would end early.
bool starts(BytesView bytes, std::size_t at, std::initializer_list<std::uint8_t> want) {
  if (bytes.size() < at + want.size()) return false;
  return std::equal(want.begin(), want.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
}

bool starts(BytesView bytes, std::size_t at, std::string_view want) {
  if (bytes.size() < at + want.size()) return false;
  for (std::size_t k = 0; k < want.size(); ++k) {
    if (bytes[at + k] != static_cast<std::uint8_t>(want[k])) return false;
  }
  return true;
}

// Reads four bytes with no bounds check, as be32 does; callers test the size first.
std::uint32_t le32(BytesView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint32_t be32(BytesView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) << 24 | static_cast<std::uint32_t>(b[at + 1]) << 16 |
         static_cast<std::uint32_t>(b[at + 2]) << 8 | static_cast<std::uint32_t>(b[at + 3]);
}

bool is_bmp(BytesView b) {
  // The last field read is the header size at offsets 14 to 17, hence 18 bytes.
  if (b.size() < 18 || !starts(b, 0, "BM")) return false;
  const std::uint32_t file_size = le32(b, 2);
  const std::uint32_t data_offset = le32(b, 10);
  const std::uint32_t header_size = le32(b, 14);
  // Two letters are a weak signature, so the fields must also agree. The least file size, 26, is
  // the 14-byte file header plus the smallest info header of 12. The stated size is not compared
  // with the input, which may be only the start of a file.
  return file_size >= 26 && data_offset >= 14 && data_offset <= file_size && header_size >= 12 &&
         header_size <= file_size;
}

std::optional<std::string_view> brand_kind(BytesView b, std::size_t at) {
  static constexpr std::array<std::string_view, 11> kHeic = {"heic", "heix", "heim", "heis", "hevc", "hevx",
                                                             "hevm", "hevs", "mif1", "msf1", "avic"};
  static constexpr std::array<std::string_view, 2> kAvif = {"avif", "avis"};
  for (auto brand : kHeic) {
    if (starts(b, at, brand)) return "HEIC";
  }
  for (auto brand : kAvif) {
    if (starts(b, at, brand)) return "AVIF";
  }
  return std::nullopt;
}

// The major brand, then the compatible brands that lie whole inside the
// box (its stated size when that is usable, else the input).
std::optional<std::string_view> heif_kind(BytesView b) {
  if (b.size() < 12 || !starts(b, 4, "ftyp")) return std::nullopt;
  if (auto kind = brand_kind(b, 8)) return kind;
  const std::uint32_t stated = be32(b, 0);
  // A stated size of 20 in a 24-byte input gives end = 20, so the brand at 16 is read and the one
  // at 20 is not.
  const std::size_t end = stated != 0 && stated <= b.size() ? stated : b.size();
  // Offsets 12 to 15 hold the minor version, so the compatible brands start at 16.
  for (std::size_t at = 16; at + 4 <= end; at += 4) {
    if (auto kind = brand_kind(b, at)) return kind;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> picture_kind(BytesView b) {
  if (starts(b, 0, {0xFF, 0xD8, 0xFF})) return "JPEG";
  if (starts(b, 0, {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A})) return "PNG";
  if (b.size() >= 12 && starts(b, 0, "RIFF") && starts(b, 8, "WEBP")) return "WebP";
  if (starts(b, 0, "GIF87a") || starts(b, 0, "GIF89a")) return "GIF";
  if (is_bmp(b)) return "BMP";
  // An ftyp box of 256 bytes also starts with 00 00 01 00 and is therefore named ICO before
  // heif_kind gets to see it.
  if (starts(b, 0, {0x00, 0x00, 0x01, 0x00})) return "ICO";
  if (starts(b, 0, {0x00, 0x00, 0x02, 0x00})) return "CUR";
  if (starts(b, 0, "8BPS")) return "PSD";
  if (starts(b, 0, {0xFF, 0x0A}) ||
      starts(b, 0, {0x00, 0x00, 0x00, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A})) {
    return "JPEG XL";
  }
  if (starts(b, 0, {0xFF, 0x4F, 0xFF, 0x51}) ||
      starts(b, 0, {0x00, 0x00, 0x00, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A})) {
    return "JPEG 2000";
  }
  if (auto kind = heif_kind(b)) return kind;
  if (starts(b, 0, {'I', 'I', 0x2A, 0x00}) || starts(b, 0, {'M', 'M', 0x00, 0x2A})) return "TIFF";
  return std::nullopt;
}

}  // namespace nolvane::core::files
