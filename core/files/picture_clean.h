// Removing where, when, with which camera and by whom a photo was taken,
// without decoding a pixel: each format's own blocks (JPEG segments, PNG
// chunks, WebP chunks, GIF blocks) are walked, the ones the picture needs are
// copied byte for byte and the descriptive ones dropped. The EXIF orientation,
// the one piece of metadata that changes how the picture looks, survives in a
// fresh block that holds nothing else.
//
// Everything here is a pure function of bytes in memory: no state, no
// threads, no I/O. Every length read from a file is checked against the
// input before it is used; a length past the end is an error, never a read.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"

namespace nolvane::core::files {

// The formats a cleaned picture can have, with the MIME type sent with it.
enum class CleanKind { Jpeg, Png, Webp, Gif };

// "image/jpeg", "image/png", "image/webp" or "image/gif".
std::string_view clean_kind_mime(CleanKind kind);

struct CleanedPicture {
  Bytes bytes;  // a complete file of the same format
  // One name per metadata block removed, in file order; names repeat.
  // JPEG: "EXIF", "XMP", "APP1", "APP2", "APP3" to "APP12", "APP15",
  // "IPTC", "comment"; PNG: "EXIF", "text chunk", "timestamp"; WebP: "EXIF",
  // "XMP", "orientation (simple WebP)"; GIF: "XMP", "application
  // extension", "comment".
  std::vector<std::string> dropped;
  CleanKind kind = CleanKind::Jpeg;
};

class PictureError {
 public:
  enum class Kind { NotAPicture, KindNotSupported, Damaged };

  static PictureError not_a_picture() { return PictureError(Kind::NotAPicture, {}); }
  // `picture_kind` is one of picture_kind's names, e.g. "HEIC".
  static PictureError kind_not_supported(std::string picture_kind) {
    return PictureError(Kind::KindNotSupported, std::move(picture_kind));
  }
  static PictureError damaged(std::string reason) { return PictureError(Kind::Damaged, std::move(reason)); }

  Kind kind() const { return kind_; }
  // The kind name of KindNotSupported, the reason of Damaged, else empty.
  const std::string& detail() const { return detail_; }

  // As shown, e.g. "the picture is damaged: no IEND chunk".
  std::string to_string() const;

  bool operator==(const PictureError&) const = default;

 private:
  PictureError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
};

// Cleans a JPEG, PNG, WebP or GIF picture; its kind is told by
// `picture_kind`. Another recognised kind gives KindNotSupported, anything
// else NotAPicture; a file whose blocks do not add up gives Damaged. What
// follows the format's end (EOI, IEND, the RIFF size, the GIF trailer) is
// not copied. The output buffer is allocated once.
[[nodiscard]] expected<CleanedPicture, PictureError> clean_picture(BytesView bytes);

// The same for a caller that already asked `picture_kind` (its answer in
// `kind`). A kind that does not match the bytes fails as a damaged picture
// of that kind, never reads past them.
[[nodiscard]] expected<CleanedPicture, PictureError> clean_picture(BytesView bytes,
                                                                   std::optional<std::string_view> kind);

// The EXIF orientation (tag 0x0112) of a TIFF structure, the body of EXIF
// data, in either byte order: the first value of the first orientation
// entry of the first IFD, unchecked; none when the structure does not hold
// one whole entry of type SHORT with a count above 0.
std::optional<std::uint16_t> read_exif_orientation(BytesView tiff);

// The 26-byte little-endian TIFF structure holding only the orientation:
//   "II" 2A 00 | IFD at 8 | 1 entry | 0112, SHORT, count 1, value, 00 00 | next IFD 0
std::array<std::uint8_t, 26> orientation_tiff_block(std::uint16_t orientation);

// That structure as a JPEG APP1 segment: FF E1, length 34, "Exif" 00 00, block.
std::array<std::uint8_t, 36> exif_orientation_block(std::uint16_t orientation);

// That structure as a PNG chunk: length 26, "eXIf", block, CRC-32 of type and block.
std::array<std::uint8_t, 38> png_exif_orientation_chunk(std::uint16_t orientation);

// That structure as a WebP chunk: "EXIF", size 26 little-endian, block (even, no padding).
std::array<std::uint8_t, 34> webp_exif_orientation_chunk(std::uint16_t orientation);

}  // namespace nolvane::core::files
