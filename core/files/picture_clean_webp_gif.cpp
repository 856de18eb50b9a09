// The WebP and GIF cleaners of clean_picture.
#include <string>

#include "core/files/picture_clean_detail.h"

namespace nolvane::core::files::detail {

namespace {

using namespace std::string_view_literals;

// These two bits in the first VP8X payload byte announce an EXIF and an XMP chunk, so they must
// agree with the chunks that clean_webp leaves in the output.
constexpr std::uint8_t kVp8xExif = 0x08;
constexpr std::uint8_t kVp8xXmp = 0x04;

// 3 × 2^(1 + (packed & 7)) bytes, when bit 0x80 announces a table.
std::size_t colour_table_size(std::uint8_t packed) {
  // A packed byte of 0xF7 gives 3 << 8 = 768 bytes and 0x80 gives the smallest table, 3 << 1 = 6.
  // Without the bit the size is 0, so callers can add the result without a case of their own.
  return (packed & 0x80) != 0 ? std::size_t{3} << (1 + (packed & 7)) : 0;
}

// The end of the data sub-blocks starting at `at`, just past the zero-size
// block that ends them.
expected<std::size_t, PictureError> sub_blocks_end(BytesView in, std::size_t at) {
  const std::size_t n = in.size();
  while (true) {
    if (at >= n) return damaged("a block is cut off");
    const std::size_t size = in[at];
    if (size == 0) return at + 1;
    // The check above keeps at below n, so n - at - 1 cannot wrap.
    if (size > n - at - 1) return damaged("a sub-block is cut off");
    // A size of 3 at offset 5 leads to offset 9; a 0 there makes the result 10.
    at += 1 + size;
  }
}

// The name an extension is dropped under, or none for a kept one. The
// caller has measured its sub-blocks, so the first one lies in the input.
std::optional<std::string_view> gif_dropped_name(BytesView in, std::size_t label_at) {
  const std::uint8_t label = in[label_at];
  if (label == 0xFE) return "comment";
  // Other labels, such as the graphic control 0xF9 with its frame delays, are kept.
  if (label != 0xFF) return std::nullopt;
  const std::size_t first = label_at + 1;
  // The names compared here are 11 bytes long, so a first block of another length cannot match and
  // is dropped as a plain application extension.
  if (in[first] == 11) {
    // Looping is part of how an animation plays.
    if (has_text(in, first + 1, "NETSCAPE2.0") || has_text(in, first + 1, "ANIMEXTS1.0")) return std::nullopt;
    if (has_text(in, first + 1, "XMP DataXMP")) return "XMP";
  }
  // Unknown application data is dropped by default; an extension worth keeping has to be named
  // above.
  return "application extension";
}

}  // namespace

// Walks the chunks once, copying the kept ones as it goes. The orientation is put back only after
// the walk, when it is known whether a VP8X header was seen. A chunk that does not fit fails the
// whole call, so no partly cleaned picture is returned.
CleanResult clean_webp(BytesView in) {
  if (in.size() < 12 || !has_text(in, 0, "RIFF") || !has_text(in, 8, "WEBP"))
    return damaged("no WebP header");
  const std::uint32_t riff_size = le32(in, 4);
  // The RIFF size counts from offset 8 and so includes the four bytes of "WEBP"; a smaller value
  // would put end before the first chunk at 12.
  if (riff_size < 4) return damaged("the WebP size is too small");
  if (std::uint64_t{riff_size} + 8 > in.size()) return damaged("the WebP size runs past the end of the file");
  // Bytes after this point are neither read nor copied.
  const std::size_t end = std::size_t{riff_size} + 8;

  CleanedPicture out;
  out.kind = CleanKind::Webp;
  // Never more than the input up to the RIFF end and one orientation chunk.
  out.bytes.reserve(end + 34);
  append(out.bytes, in.subspan(0, 12));  // the size is set at the end
  FoundOrientation orientation;
  std::optional<std::size_t> flags_at;
  std::size_t pos = 12;
  while (pos < end) {
    if (end - pos < 8) return damaged("a WebP chunk header is cut off");
    const std::size_t size = le32(in, pos + 4);
    if (size > end - pos - 8) return damaged("a WebP chunk runs past the end of the file");
    // The size field leaves out the padding to an even length: a size of 5 takes 6 bytes, and the
    // next header lies 8 + 6 = 14 further on.
    const std::size_t padded = size + (size & 1);
    if (padded > end - pos - 8) return damaged("a WebP chunk padding runs past the end");
    const BytesView payload = in.subspan(pos + 8, size);

    if (has_text(in, pos, "EXIF")) {
      out.dropped.emplace_back("EXIF");
      // The sv suffix keeps the two zero bytes in the text, so the whole 6-byte prefix is compared
      // before it is skipped.
      orientation.read(has_text(payload, 0, "Exif\0\0"sv) ? payload.subspan(6) : payload);
    } else if (has_text(in, pos, "XMP ")) {
      out.dropped.emplace_back("XMP");
    } else if (has_text(in, pos, "VP8X") && size > 0) {
      std::uint8_t flags = payload[0];
      if ((flags & kVp8xExif) != 0) {
        // The chunk itself is dropped, so its bit must go too; the bit is set again below if an
        // orientation chunk is added.
        flags &= ~kVp8xExif;
        out.dropped.emplace_back("EXIF");
      }
      if ((flags & kVp8xXmp) != 0) {
        flags &= ~kVp8xXmp;
        out.dropped.emplace_back("XMP");
      }
      append(out.bytes, in.subspan(pos, 8));
      // An index stays right while out.bytes grows, which a pointer might not.
      flags_at = out.bytes.size();
      out.bytes.push_back(flags);
      append(out.bytes, payload.subspan(1));
      if (padded != size) out.bytes.push_back(0);
    } else {
      append(out.bytes, in.subspan(pos, 8 + padded));
    }
    pos += 8 + padded;
  }

  if (auto value = orientation.due()) {
    if (flags_at) {
      out.bytes[*flags_at] |= kVp8xExif;
      append(out.bytes, webp_exif_orientation_chunk(*value));
    } else {
      // A simple WebP has no header to announce an EXIF chunk in.
      out.dropped.emplace_back("orientation (simple WebP)");
    }
  }
  // The RIFF size leaves out its own 8-byte header and is written lowest byte first over the old
  // value copied at the start.
  const auto written = static_cast<std::uint32_t>(out.bytes.size() - 8);
  for (int k = 0; k < 4; ++k) out.bytes[4 + k] = static_cast<std::uint8_t>(written >> (8 * k));
  return out;
}

// Copies the header, screen descriptor and global table as one run, then goes block by block until
// the 0x3B trailer. Reaching the end of the input without a trailer is an error.
CleanResult clean_gif(BytesView in) {
  if (!has_text(in, 0, "GIF87a") && !has_text(in, 0, "GIF89a")) return damaged("no GIF header");
  const std::size_t n = in.size();
  if (n < 13) return damaged("the screen descriptor is cut off");
  std::size_t pos = 13;
  const std::size_t global_table = colour_table_size(in[10]);
  if (global_table > n - pos) return damaged("the colour table is cut off");
  pos += global_table;

  CleanedPicture out;
  out.kind = CleanKind::Gif;
  out.bytes.reserve(n);
  append(out.bytes, in.subspan(0, pos));
  while (true) {
    if (pos >= n) return damaged("the GIF has no end");
    switch (in[pos]) {
      case 0x21: {
        if (n - pos < 2) return damaged("an extension is cut off");
        // The sub-blocks are measured before the name is looked up, because gif_dropped_name reads
        // the first one without a bounds check.
        NV_TRY(const std::size_t end, sub_blocks_end(in, pos + 2));
        if (auto name = gif_dropped_name(in, pos + 1)) {
          out.dropped.emplace_back(*name);
        } else {
          append(out.bytes, in.subspan(pos, end - pos));
        }
        pos = end;
        break;
      }
      case 0x2C: {
        if (n - pos < 10) return damaged("an image block is cut off");
        std::size_t at = pos + 10;
        const std::size_t local_table = colour_table_size(in[pos + 9]);
        if (local_table > n - at) return damaged("a local colour table is cut off");
        at += local_table;
        if (at >= n) return damaged("the image data is cut off");
        // The byte at `at` is the LZW code size; the sub-blocks start after it.
        NV_TRY(const std::size_t end, sub_blocks_end(in, at + 1));
        append(out.bytes, in.subspan(pos, end - pos));
        pos = end;
        break;
      }
      case 0x3B:
        // Returning here leaves out whatever follows the trailer.
        out.bytes.push_back(0x3B);
        return out;
      default:
        return damaged("the GIF has a stray byte");
    }
  }
}

}  // namespace nolvane::core::files::detail
