#include "core/files/picture_clean.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "core/files/picture_clean_detail.h"
#include "core/files/picture_kind.h"

namespace nolvane::core::files {

using detail::append;
using detail::be16;
using detail::be32;
using detail::CleanResult;
using detail::damaged;
using detail::FoundOrientation;
using detail::has_text;

std::string_view clean_kind_mime(CleanKind kind) {
  switch (kind) {
    case CleanKind::Jpeg:
      return "image/jpeg";
    case CleanKind::Png:
      return "image/png";
    case CleanKind::Webp:
      return "image/webp";
    case CleanKind::Gif:
      return "image/gif";
  }
  return "application/octet-stream";
}

std::string PictureError::to_string() const {
  switch (kind_) {
    case Kind::NotAPicture:
      return "this is not a picture nolvane can clean";
    case Kind::KindNotSupported:
      return "nolvane cannot clean " + detail_ + " pictures yet";
    case Kind::Damaged:
      return "the picture is damaged: " + detail_;
  }
  return detail_;
}

// ---- the orientation ----

std::optional<std::uint16_t> read_exif_orientation(BytesView tiff) {
  if (tiff.size() < 8) return std::nullopt;
  bool little;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    little = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    little = false;
  } else {
    return std::nullopt;
  }
  auto u16 = [&](std::uint64_t at) {
    return little ? static_cast<std::uint16_t>(tiff[at] | tiff[at + 1] << 8) : be16(tiff, at);
  };
  auto u32 = [&](std::uint64_t at) { return little ? detail::le32(tiff, at) : be32(tiff, at); };
  if (u16(2) != 42) return std::nullopt;
  // 64-bit positions: an IFD offset near 2^32 plus the entries must not wrap.
  const std::uint64_t size = tiff.size();
  const std::uint64_t ifd = u32(4);
  if (ifd > size || size - ifd < 2) return std::nullopt;
  const std::uint16_t count = u16(ifd);
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t entry = ifd + 2 + 12 * k;
    if (entry + 2 > size) return std::nullopt;
    if (u16(entry) != 0x0112) continue;
    if (entry + 12 > size || u16(entry + 2) != 3 || u32(entry + 4) == 0) return std::nullopt;
    return u16(entry + 8);
  }
  return std::nullopt;
}

std::array<std::uint8_t, 26> orientation_tiff_block(std::uint16_t orientation) {
  return {'I',
          'I',
          0x2A,
          0x00,
          0x08,
          0x00,
          0x00,
          0x00,
          0x01,
          0x00,
          0x12,
          0x01,
          0x03,
          0x00,
          0x01,
          0x00,
          0x00,
          0x00,
          static_cast<std::uint8_t>(orientation & 0xFF),
          static_cast<std::uint8_t>(orientation >> 8),
          0x00,
          0x00,
          0x00,
          0x00,
          0x00,
          0x00};
}

namespace {

template <std::size_t N>
std::array<std::uint8_t, N> wrap_block(std::initializer_list<std::uint8_t> head, std::uint16_t orientation) {
  std::array<std::uint8_t, N> out{};
  std::copy(head.begin(), head.end(), out.begin());
  const auto block = orientation_tiff_block(orientation);
  std::copy(block.begin(), block.end(), out.begin() + static_cast<std::ptrdiff_t>(head.size()));
  return out;
}

// CRC-32 as PNG chunks carry it; only ever run over the 30 bytes of the
// orientation chunk, so a table would buy nothing.
std::uint32_t png_crc(BytesView bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (std::uint8_t byte : bytes) {
    crc ^= byte;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

}  // namespace

std::array<std::uint8_t, 36> exif_orientation_block(std::uint16_t orientation) {
  return wrap_block<36>({0xFF, 0xE1, 0x00, 34, 'E', 'x', 'i', 'f', 0x00, 0x00}, orientation);
}

std::array<std::uint8_t, 38> png_exif_orientation_chunk(std::uint16_t orientation) {
  auto out = wrap_block<38>({0x00, 0x00, 0x00, 26, 'e', 'X', 'I', 'f'}, orientation);
  const std::uint32_t crc = png_crc(BytesView(out).subspan(4, 30));
  for (int k = 0; k < 4; ++k) out[34 + k] = static_cast<std::uint8_t>(crc >> (24 - 8 * k));
  return out;
}

std::array<std::uint8_t, 34> webp_exif_orientation_chunk(std::uint16_t orientation) {
  return wrap_block<34>({'E', 'X', 'I', 'F', 26, 0x00, 0x00, 0x00}, orientation);
}

namespace {

// The kept parts of the input as runs, and the one place where an
// orientation block may go. A PNG may carry eXIf after its pixels, so
// whether the block is due is known only at the end; assembling then, at
// the final size, copies each kept byte once instead of shifting all that
// was written after the place.
class Splice {
 public:
  explicit Splice(BytesView in) : in_(in) {}

  void keep(std::size_t at, std::size_t length) {
    if (runs_.size() > place_ && runs_.back().at + runs_.back().length == at) {
      runs_.back().length += length;
    } else {
      runs_.push_back({at, length});
    }
  }

  // The block goes after everything kept so far.
  void mark_place() { place_ = runs_.size(); }

  Bytes assemble(BytesView block) const {
    std::size_t total = block.size();
    for (const Run& run : runs_) total += run.length;
    Bytes out;
    out.reserve(total);
    for (std::size_t k = 0; k <= runs_.size(); ++k) {
      if (k == place_) append(out, block);
      if (k < runs_.size()) append(out, in_.subspan(runs_[k].at, runs_[k].length));
    }
    return out;
  }

 private:
  struct Run {
    std::size_t at;
    std::size_t length;
  };
  BytesView in_;
  std::vector<Run> runs_;
  std::size_t place_ = 0;
};

// ---- JPEG ----

constexpr std::string_view kNoScan = "no start of scan";
constexpr std::string_view kNoEndMarker = "the picture data has no end marker";
using namespace std::string_view_literals;
constexpr std::string_view kXmp = "http://ns.adobe.com/xap/1.0/\0"sv;
constexpr std::string_view kXmpExtended = "http://ns.adobe.com/xmp/extension/\0"sv;

bool is_restart(std::uint8_t code) { return code >= 0xD0 && code <= 0xD7; }

// The name a segment is dropped under, or none for a kept one.
std::optional<std::string> jpeg_dropped_name(std::uint8_t code, BytesView data) {
  switch (code) {
    case 0xE1:
      if (has_text(data, 0, "Exif\0\0"sv)) return "EXIF";
      if (has_text(data, 0, kXmp) || has_text(data, 0, kXmpExtended)) return "XMP";
      return "APP1";
    case 0xE2:
      // The colour profile changes how the picture looks, so it stays.
      if (has_text(data, 0, "ICC_PROFILE\0"sv)) return std::nullopt;
      return "APP2";
    case 0xED:
      return "IPTC";
    case 0xFE:
      return "comment";
    case 0xE0:
    case 0xEE:
      return std::nullopt;
    default:
      if ((code >= 0xE3 && code <= 0xEC) || code == 0xEF) return "APP" + std::to_string(code - 0xE0);
      return std::nullopt;
  }
}

// Where entropy-coded data ends: the first 0xFF of the run before a marker
// code. Within the data 0xFF 0x00 is a stuffed byte and 0xFF with a restart
// code a restart marker, each after any number of 0xFF; neither ends it.
std::optional<std::size_t> scan_data_end(BytesView in, std::size_t from) {
  const std::size_t n = in.size();
  while (from < n) {
    const void* hit = std::memchr(in.data() + from, 0xFF, n - from);
    if (hit == nullptr) return std::nullopt;
    const auto at = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - in.data());
    std::size_t code_at = at + 1;
    while (code_at < n && in[code_at] == 0xFF) ++code_at;
    if (code_at >= n) return std::nullopt;
    const std::uint8_t code = in[code_at];
    if (code != 0x00 && !is_restart(code)) return at;
    from = code_at + 1;
  }
  return std::nullopt;
}

// Codes that are no marker outside entropy-coded data: 0x00 (stuffing) and
// the reserved 0x02 to 0xBF. Taken as segments they would be kept, and where
// a dropped segment had stood between them and a scan, the scan's data would
// run on through them when the cleaned picture is read again.
bool is_marker_code(std::uint8_t code) { return code == 0x01 || code >= 0xC0; }

CleanResult clean_jpeg(BytesView in) {
  const std::size_t n = in.size();
  if (n < 2 || in[0] != 0xFF || in[1] != 0xD8) return damaged("no JPEG start");
  CleanedPicture out;
  out.kind = CleanKind::Jpeg;
  Splice splice(in);
  splice.keep(0, 2);
  splice.mark_place();
  FoundOrientation orientation;
  bool past_scan = false;
  bool first_segment = true;
  std::size_t pos = 2;
  while (true) {
    if (pos >= n) return damaged(past_scan ? kNoEndMarker : kNoScan);
    if (in[pos] != 0xFF) return damaged("expected a marker");
    std::size_t code_at = pos + 1;
    while (code_at < n && in[code_at] == 0xFF) ++code_at;
    if (code_at == n) return damaged("the file ends in the middle of a marker");
    const std::uint8_t code = in[code_at];
    // The last 0xFF and the code; fill bytes before them are not copied.
    const std::size_t marker_at = code_at - 1;

    if (code == 0x01 || is_restart(code)) {
      splice.keep(marker_at, 2);
      pos = code_at + 1;
      continue;
    }
    if (!is_marker_code(code)) return damaged("expected a marker");
    if (code == 0xD8) return damaged(kNoScan);
    if (code == 0xD9) {
      if (!past_scan) return damaged(kNoScan);
      splice.keep(marker_at, 2);
      if (auto value = orientation.due()) {
        out.bytes = splice.assemble(exif_orientation_block(*value));
      } else {
        out.bytes = splice.assemble({});
      }
      return out;
    }

    if (n - code_at < 3) return damaged("a segment has no length");
    const std::size_t length = be16(in, code_at + 1);
    if (length < 2) return damaged("a segment length is smaller than 2");
    if (length > n - code_at - 1) return damaged("a segment runs past the end of the file");
    const std::size_t end = code_at + 1 + length;
    const BytesView data = in.subspan(code_at + 3, length - 2);
    const bool was_first = first_segment;
    first_segment = false;

    if (code == 0xDA) {
      splice.keep(marker_at, end - marker_at);
      const auto next = scan_data_end(in, end);
      if (!next) return damaged(kNoEndMarker);
      splice.keep(end, *next - end);
      pos = *next;
      past_scan = true;
      continue;
    }
    if (auto name = jpeg_dropped_name(code, data)) {
      // An EXIF block after the first scan no longer decides how the
      // picture is shown.
      if (*name == "EXIF" && !past_scan) orientation.read(data.subspan(6));
      out.dropped.push_back(std::move(*name));
    } else {
      splice.keep(marker_at, end - marker_at);
      if (was_first && code == 0xE0) splice.mark_place();
    }
    pos = end;
  }
}

// ---- PNG ----

std::optional<std::string_view> png_dropped_name(BytesView type) {
  if (has_text(type, 0, "eXIf")) return "EXIF";
  if (has_text(type, 0, "tEXt") || has_text(type, 0, "iTXt") || has_text(type, 0, "zTXt"))
    return "text chunk";
  if (has_text(type, 0, "tIME")) return "timestamp";
  return std::nullopt;
}

CleanResult clean_png(BytesView in) {
  static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const std::size_t n = in.size();
  if (n < 8 || std::memcmp(in.data(), kSignature, 8) != 0) return damaged("no PNG signature");
  CleanedPicture out;
  out.kind = CleanKind::Png;
  Splice splice(in);
  splice.keep(0, 8);
  FoundOrientation orientation;
  bool any_chunk = false;
  std::size_t pos = 8;
  while (true) {
    if (pos == n) return damaged(any_chunk ? "no IEND chunk" : "no IHDR chunk");
    if (n - pos < 8) return damaged("a chunk header is cut off");
    const std::uint64_t total = std::uint64_t{12} + be32(in, pos);
    if (total > n - pos) return damaged("a chunk runs past the end of the file");
    const BytesView type = in.subspan(pos + 4, 4);
    if (!any_chunk && !has_text(type, 0, "IHDR")) return damaged("the first chunk is not IHDR");
    any_chunk = true;

    if (auto name = png_dropped_name(type)) {
      if (*name == "EXIF") orientation.read(in.subspan(pos + 8, total - 12));
      out.dropped.emplace_back(*name);
    } else {
      // CRCs are not checked: a kept chunk goes out exactly as it came.
      splice.keep(pos, total);
      if (has_text(type, 0, "IHDR")) splice.mark_place();
      if (has_text(type, 0, "IEND")) {
        if (auto value = orientation.due()) {
          out.bytes = splice.assemble(png_exif_orientation_chunk(*value));
        } else {
          out.bytes = splice.assemble({});
        }
        return out;
      }
    }
    pos += total;
  }
}

}  // namespace

expected<CleanedPicture, PictureError> clean_picture(BytesView bytes, std::optional<std::string_view> kind) {
  if (!kind) return unexpected(PictureError::not_a_picture());
  if (*kind == "JPEG") return clean_jpeg(bytes);
  if (*kind == "PNG") return clean_png(bytes);
  if (*kind == "WebP") return detail::clean_webp(bytes);
  if (*kind == "GIF") return detail::clean_gif(bytes);
  return unexpected(PictureError::kind_not_supported(std::string(*kind)));
}

expected<CleanedPicture, PictureError> clean_picture(BytesView bytes) {
  return clean_picture(bytes, picture_kind(bytes));
}

}  // namespace nolvane::core::files
