/*
 * Checks picture_kind against a table of small inputs built in memory, most of them just long
 * enough for the rule they test. Two helpers build the ftyp and BMP headers from plain numbers, so
 * a row can state a size that differs from the real length of its bytes. One loop runs all the
 * rows.
 */
#include "core/files/picture_kind.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/files/test_bytes.h"

namespace nolvane::core::files {
namespace {

using testing::bytes;
using testing::cat;
using testing::cut_last;
using testing::text;

// An "ftyp" box of `size` (0: unset) with a major brand and compatible brands.
Bytes ftyp(std::uint32_t size, std::string_view major, std::initializer_list<std::string_view> compatible) {
  // The size is written highest byte first and is not derived from the brands. The real length is
  // 16 bytes plus 4 for each compatible brand, so a row with two brands is 24 bytes long whatever
  // it states.
  Bytes out = bytes({int(size >> 24), int(size >> 16 & 0xFF), int(size >> 8 & 0xFF), int(size & 0xFF)});
  out = cat(out, text("ftyp"));
  out = cat(out, text(major));
  out = cat(out, bytes({0, 0, 0, 0}));  // minor version
  for (auto brand : compatible) out = cat(out, text(brand));
  return out;
}

// "BM", file size, reserved, pixel-data offset, header size, padded to 18.
Bytes bmp(std::uint32_t file_size, std::uint32_t offset, std::uint32_t header) {
  // BMP numbers are stored lowest byte first, the reverse of the ftyp size above.
  auto le = [](std::uint32_t v) {
    return bytes({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
  };
  return cat(cat(cat(cat(text("BM"), le(file_size)), bytes({0, 0, 0, 0})), le(offset)), le(header));
}

TEST(PictureKind, Table) {
  struct Row {
    const char* name;
    Bytes input;
    std::optional<std::string_view> kind;
  };
  // The BMP rows sit on both sides of each limit: 26 passes and 25 fails as file size, an offset
  // of 101 lies past a size of 100, and a header of 11 is one below the minimum. The row stating
  // 20 hides "mif1", which starts at offset 20, while 0 and 999 are unusable sizes and let the
  // search run to the end of the input. Rows that expect nullopt guard against matches that are
  // too loose.
  const Row rows[] = {
      {"JPEG", bytes({0xFF, 0xD8, 0xFF, 0xE0}), "JPEG"},
      {"JPEG of exactly 3 bytes", bytes({0xFF, 0xD8, 0xFF}), "JPEG"},
      {"two bytes of a JPEG start", bytes({0xFF, 0xD8}), std::nullopt},
      {"PNG", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}), "PNG"},
      {"PNG signature cut short", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}), std::nullopt},
      {"PNG signature with a wrong byte", bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0B}), std::nullopt},
      {"WebP", cat(text("RIFF"), cat(bytes({1, 0, 0, 0}), text("WEBP"))), "WebP"},
      {"RIFF of another kind", cat(text("RIFF"), cat(bytes({1, 0, 0, 0}), text("WAVE"))), std::nullopt},
      {"GIF87a", text("GIF87a"), "GIF"},
      {"GIF89a", text("GIF89a"), "GIF"},
      {"GIF88a", text("GIF88a"), std::nullopt},
      {"BMP", bmp(26, 14, 12), "BMP"},
      {"BMP too small", bmp(25, 14, 12), std::nullopt},
      {"BMP data past the end", bmp(100, 101, 40), std::nullopt},
      {"BMP header below 12", bmp(100, 54, 11), std::nullopt},
      {"BMP cut at 17 bytes", cut_last(bmp(26, 14, 12)), std::nullopt},
      {"ICO", bytes({0, 0, 1, 0}), "ICO"},
      {"CUR", bytes({0, 0, 2, 0}), "CUR"},
      {"PSD", text("8BPS"), "PSD"},
      {"JPEG XL codestream", bytes({0xFF, 0x0A}), "JPEG XL"},
      {"JPEG XL container", cat(bytes({0, 0, 0, 0x0C}), cat(text("JXL "), bytes({0x0D, 0x0A, 0x87, 0x0A}))),
       "JPEG XL"},
      {"JPEG 2000 codestream", bytes({0xFF, 0x4F, 0xFF, 0x51}), "JPEG 2000"},
      {"JPEG 2000 box", cat(bytes({0, 0, 0, 0x0C}), cat(text("jP  "), bytes({0x0D, 0x0A, 0x87, 0x0A}))),
       "JPEG 2000"},
      {"HEIC major brand", ftyp(16, "heic", {}), "HEIC"},
      {"AVIF major brand", ftyp(16, "avif", {}), "AVIF"},
      {"HEIC by the second compatible brand", ftyp(24, "isom", {"mp41", "mif1"}), "HEIC"},
      {"first naming brand decides", ftyp(24, "isom", {"avis", "heic"}), "AVIF"},
      {"ftyp of another brand", ftyp(24, "isom", {"mp41", "mp42"}), std::nullopt},
      {"brand outside the stated box", ftyp(20, "isom", {"mp41", "mif1"}), std::nullopt},
      {"size 0 means to the end", ftyp(0, "isom", {"mp41", "mif1"}), "HEIC"},
      {"size past the input means to the end", ftyp(999, "isom", {"mif1"}), "HEIC"},
      {"256-byte ftyp box reads as ICO first", ftyp(256, "heic", {}), "ICO"},
      {"TIFF little-endian", bytes({'I', 'I', 0x2A, 0}), "TIFF"},
      {"TIFF big-endian", bytes({'M', 'M', 0, 0x2A}), "TIFF"},
      {"TIFF with the wrong order mark", bytes({'I', 'I', 0, 0x2A}), std::nullopt},
      {"text", text("hello, world"), std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const auto& row : rows) {
    // Adds the row's name to a failure message; EXPECT_EQ does not stop the loop, so one run
    // reports all the failing rows.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(picture_kind(row.input), row.kind);
  }
}

}  // namespace
}  // namespace nolvane::core::files
