/*
 * Runs clean_picture and the EXIF orientation helpers on stored fixtures and on hand-built byte
 * strings, comparing whole outputs, lists of dropped items and error texts. One table of fixtures
 * serves two tests: the first compares each result with a stored ".clean" twin and cleans it a
 * second time, the other cuts each file at every length short of the format's end. Small builders
 * assemble JPEG, PNG, WebP and GIF pieces with just enough structure for the cleaners to walk, and
 * the hand-made tables join those pieces and state the exact outcome. The last test goes past the
 * cleaners and reads orientations straight from TIFF bytes.
 */
#include "core/files/picture_clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/files/test_bytes.h"

namespace nolvane::core::files {
namespace {

using testing::bytes;
using testing::cat;
using testing::cut_last;
using testing::text;
using Names = std::vector<std::string>;

// An unreadable or empty file is recorded as a failure but still returns empty bytes: the fatal
// ASSERT macros need a function returning void, so the caller has to cope with a size of 0.
Bytes fixture(std::string_view name) {
  const std::string path = std::string(NOLVANE_SOURCE_DIR) + "/tests/fixtures/pictures/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses around the first iterator keep the compiler from taking this line as the
  // declaration of a function named out.
  Bytes out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (out.empty()) ADD_FAILURE() << "missing fixture " << path;
  return out;
}

// "jpeg_x.jpg" -> "jpeg_x.clean.jpg"
std::string clean_name(std::string_view name) {
  // Splits at the last dot, so the name must have one: without it rfind gives npos and the second
  // substr throws std::out_of_range.
  const auto dot = name.rfind('.');
  return std::string(name.substr(0, dot)) + ".clean" + std::string(name.substr(dot));
}

// Compares bytes with plain char, which may be signed, so a needle has to be ASCII: a byte of 0x80
// or more could fail to match itself.
bool contains(BytesView hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

// Does not check bounds; the caller must know that four bytes lie at `at`. The bytes 1A 00 00 00
// give 26.
std::uint32_t le32_at(BytesView b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | b[at + 3] << 24);
}

// ---- fixtures (tests/fixtures/pictures, made by make_pictures.py) ----

struct FixtureRow {
  // Also names the expected output, through clean_name, when the row has no error.
  const char* file;
  // Compared only for rows that clean; in an error row it just tells the reader which format is
  // meant.
  CleanKind kind;
  // Compared in order and with repeats: an item found twice is listed twice, as with the WebP flag
  // and chunk that both read "EXIF". Not looked at in an error row.
  Names dropped;
  const char* error;     // the whole text, or nullptr when the picture cleans
  // Must be exact, since the truncation test takes size minus this as the first length that
  // cleans. One too few or too many makes that test fail.
  std::size_t trailing;  // bytes after the format's end, which cleaning ignores
};

// A function-local static, so the table is built on the first call and both fixture tests share
// the same rows.
const std::vector<FixtureRow>& fixture_rows() {
  static const std::vector<FixtureRow> rows = {
      {"jpeg_exif_orientation6.jpg", CleanKind::Jpeg, {"EXIF"}, nullptr, 0},
      {"jpeg_exif_orientation1.jpg", CleanKind::Jpeg, {"EXIF"}, nullptr, 0},
      // The EXIF after the first scan is dropped, its orientation 6 ignored.
      {"jpeg_exif_after_scan.jpg", CleanKind::Jpeg, {"EXIF"}, nullptr, 0},
      // EXIF(3) first, APP0, EXIF without orientation, scan, EXIF(6): block 3 right after SOI.
      {"jpeg_three_exif.jpg", CleanKind::Jpeg, {"EXIF", "EXIF", "EXIF"}, nullptr, 0},
      // XMP, ICC (kept), MPF, IPTC, comment.
      {"jpeg_metadata_segments.jpg", CleanKind::Jpeg, {"XMP", "APP2", "IPTC", "comment"}, nullptr, 0},
      // Extended XMP, a FLIR APP1, APP3, APP12, Adobe APP14 (kept), APP15.
      {"jpeg_app_segments.jpg", CleanKind::Jpeg, {"XMP", "APP1", "APP3", "APP12", "APP15"}, nullptr, 0},
      {"jpeg_fill_bytes.jpg", CleanKind::Jpeg, {}, nullptr, 0},
      {"jpeg_trailing.jpg", CleanKind::Jpeg, {}, nullptr, 26},
      {"jpeg_bad_marker.jpg", CleanKind::Jpeg, {}, "the picture is damaged: expected a marker", 0},
      // 0xFF 0x00 after a dropped comment behind the scan: kept as a segment, it
      // became scan data in the output and the comment it held went on a second
      // cleaning.
      {"jpeg_stuffing_as_marker.jpg", CleanKind::Jpeg, {}, "the picture is damaged: expected a marker", 0},
      {"png_text_time_exif8.png",
       CleanKind::Png,
       {"text chunk", "text chunk", "timestamp", "EXIF"},
       nullptr,
       0},
      // eXIf(6) and iTXt after the pixels, then bytes after IEND.
      {"png_exif_after_pixels.png", CleanKind::Png, {"EXIF", "text chunk"}, nullptr, 18},
      {"png_signature_only.png", CleanKind::Png, {}, "the picture is damaged: no IHDR chunk", 0},
      {"png_no_iend.png", CleanKind::Png, {}, "the picture is damaged: no IEND chunk", 0},
      // The VP8X flag, then the chunk.
      {"webp_extended_exif3.webp", CleanKind::Webp, {"EXIF", "EXIF"}, nullptr, 0},
      {"webp_extended_xmp.webp", CleanKind::Webp, {"XMP", "XMP"}, nullptr, 0},
      {"webp_simple_exif6.webp", CleanKind::Webp, {"EXIF", "orientation (simple WebP)"}, nullptr, 0},
      {"webp_riff_end.webp", CleanKind::Webp, {}, nullptr, 28},
      // A VP8X of odd size with a padding byte that is not zero; an unknown odd chunk.
      {"webp_odd_chunks.webp", CleanKind::Webp, {}, nullptr, 0},
      // NETSCAPE2.0 and graphic controls stay; two comments and an ICC extension go.
      {"gif_animated.gif", CleanKind::Gif, {"comment", "application extension", "comment"}, nullptr, 0},
      {"gif_xmp.gif", CleanKind::Gif, {"XMP"}, nullptr, 0},
      {"gif_trailing.gif", CleanKind::Gif, {}, nullptr, 9},
      {"gif_no_trailer.gif", CleanKind::Gif, {}, "the picture is damaged: the GIF has no end", 0},
      {"gif_stray_byte.gif", CleanKind::Gif, {}, "the picture is damaged: the GIF has a stray byte", 0},
  };
  return rows;
}

// An ASSERT that fails leaves the whole test, so later fixtures are then not tried; a failed
// EXPECT lets the loop go on. SCOPED_TRACE adds the file name to each failure message.
TEST(CleanPicture, FixturesCleanToTheirExpectedFiles) {
  for (const auto& row : fixture_rows()) {
    SCOPED_TRACE(row.file);
    const Bytes input = fixture(row.file);
    // A copy taken before the call shows that cleaning leaves the caller's buffer alone, even
    // though it is handed over as a view.
    const Bytes before = input;
    auto cleaned = clean_picture(input);
    EXPECT_EQ(input, before);
    // An error row ends here, so it needs no ".clean" file. Fixture errors are all of the Damaged
    // kind, since the files carry a signature that is recognised and fail later, inside their
    // cleaner.
    if (row.error != nullptr) {
      ASSERT_FALSE(cleaned.has_value());
      EXPECT_EQ(cleaned.error().kind(), PictureError::Kind::Damaged);
      EXPECT_EQ(cleaned.error().to_string(), row.error);
      continue;
    }
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
    // The whole file is compared, so a change to any byte the cleaner writes, the order of blocks
    // included, means that the stored ".clean" files have to be made anew.
    EXPECT_EQ(cleaned->bytes, fixture(clean_name(row.file)));
    EXPECT_EQ(cleaned->dropped, row.dropped);
    EXPECT_EQ(cleaned->kind, row.kind);
    // Nothing of the camera, the owner, the time or the place survives.
    for (std::string_view secret : {"NolvaneCam", "Secret Model", "Jane Doe", "2026:05:04", "SN-0042", "GPS",
                                    "xmpmeta", "taken at home", "ICCRGBG1012"}) {
      // A search for plain text, which backs up the comparison above: it still fails if a ".clean"
      // file was itself made with a secret left in it.
      EXPECT_FALSE(contains(cleaned->bytes, secret)) << secret;
    }
    // A cleaned picture cleans to itself (its orientation block is rewritten alike).
    auto again = clean_picture(cleaned->bytes);
    ASSERT_TRUE(again.has_value()) << again.error().to_string();
    // Only the bytes are compared, not the dropped list: a picture that keeps an orientation block
    // reports "EXIF" again on the second cleaning, because the old block is taken out and an equal
    // one is written.
    EXPECT_EQ(again->bytes, cleaned->bytes);
  }
}

// Covers error rows too: a damaged file must not start to clean when it is cut shorter. The work
// grows with the square of the file size, so fixtures have to stay small.
TEST(CleanPicture, EveryTruncatedPrefixFails) {
  for (const auto& row : fixture_rows()) {
    SCOPED_TRACE(row.file);
    const Bytes input = fixture(row.file);
    // Guards the unsigned subtraction below: a missing fixture has size 0, and 0 - 26 would wrap
    // to a huge end and run the loop far past the buffer.
    ASSERT_GE(input.size(), row.trailing);
    const std::size_t end = input.size() - row.trailing;
    // Stops one short of the format's end. For jpeg_trailing.jpg, with 26 bytes behind its end, a
    // prefix of size - 27 must fail and one of size - 26 must clean.
    for (std::size_t n = 0; n < end; ++n) {
      // A copy of exactly n bytes, so the sanitizer sees any read past them.
      const Bytes prefix(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(clean_picture(prefix).has_value()) << "prefix of " << n;
    }
    // The format's end is where the stated number of trailing bytes starts.
    if (row.error == nullptr) {
      // Together with the loop this pins the end to one exact byte: one byte less fails, this
      // length cleans.
      const Bytes whole(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(end));
      EXPECT_TRUE(clean_picture(whole).has_value());
    }
  }
}

// Checks the layout piece by piece, so a failure shows which part moved, where the fixture test
// can only say that the files differ.
TEST(CleanPicture, JpegWithGpsCameraAndOrientation6) {
  const Bytes input = fixture("jpeg_exif_orientation6.jpg");
  auto cleaned = clean_picture(input);
  ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
  const Bytes& out = cleaned->bytes;
  // SOI, then the APP0 (JFIF) of the input as it was.
  const std::size_t app0_end = 2 + 2 + (std::size_t{input[4]} << 8 | input[5]);
  // The length field counts its own two bytes but not the marker, so a field of 00 10 puts
  // app0_end at 2 + 2 + 16 = 20. That sum only means something if the segment behind SOI really is
  // an APP0, hence this check.
  ASSERT_EQ(input[3], 0xE0);
  // Makes sure that the iterators below stay inside the output. The 36 is the size of the whole
  // orientation segment: 2 for the marker plus the 0x22 = 34 its length field states.
  ASSERT_GT(out.size(), app0_end + 36);
  EXPECT_TRUE(std::equal(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(app0_end), out.begin()));
  // The 34 bytes behind the marker are the length field (2), "Exif" with two zeros (6) and a TIFF
  // of 26: header 8, entry count 2, one entry of 12, and a zero offset that says no further IFD
  // follows. The entry is tag 0x0112, type 3, count 1, value 6.
  const Bytes orientation6 = bytes({0xFF, 0xE1, 0x00, 0x22, 'E',  'x',  'i',  'f',  0x00, 0x00, 'I',  'I',
                                    0x2A, 0x00, 0x08, 0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00,
                                    0x01, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00});
  EXPECT_TRUE(std::equal(orientation6.begin(), orientation6.end(), out.begin() + app0_end));
  // Everything after the input's EXIF segment, scan data included, is unchanged.
  const std::size_t exif_end = app0_end + 2 + (std::size_t{input[app0_end + 2]} << 8 | input[app0_end + 3]);
  // The EXIF segment must follow APP0 directly in this fixture; otherwise exif_end was worked out
  // from the length of some other segment.
  ASSERT_EQ(input[app0_end + 1], 0xE1);
  // The two offsets differ because the old EXIF segment and the 36-byte one replacing it need not
  // be equally long. From there to the end both files must agree byte for byte.
  EXPECT_EQ(Bytes(out.begin() + static_cast<std::ptrdiff_t>(app0_end + 36), out.end()),
            Bytes(input.begin() + static_cast<std::ptrdiff_t>(exif_end), input.end()));
  EXPECT_EQ(clean_kind_mime(cleaned->kind), "image/jpeg");
}

// Checks the orientation block in its two other wrappings, once inside a cleaned picture and once
// straight from the function that builds the chunk.
TEST(CleanPicture, OrientationChunksOfPngAndWebp) {
  auto png = clean_picture(fixture("png_text_time_exif8.png"));
  ASSERT_TRUE(png.has_value());
  // After the signature (8) and IHDR (25): length 26, "eXIf", the block, the CRC-32 zlib gives.
  const Bytes exif8 = bytes({0x00, 0x00, 0x00, 0x1A, 'e',  'X',  'I',  'f',  'I',  'I',  0x2A, 0x00, 0x08,
                             0x00, 0x00, 0x00, 0x01, 0x00, 0x12, 0x01, 0x03, 0x00, 0x01, 0x00, 0x00, 0x00,
                             0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA2, 0xC2, 0x03, 0x1B});
  // The 33 is the signature plus the IHDR chunk (8 + 25). The eXIf chunk is 38 bytes: length 4,
  // type 4, TIFF block 26 and CRC 4. The range taken below therefore ends at byte 71.
  ASSERT_GE(png->bytes.size(), 33 + exif8.size());
  EXPECT_EQ(Bytes(png->bytes.begin() + 33, png->bytes.begin() + 33 + 38), exif8);
  // Holds the builder to the same literal bytes, CRC included, so an error shared by cleaner and
  // builder cannot hide behind a comparison of the two.
  const auto chunk8 = png_exif_orientation_chunk(8);
  EXPECT_EQ(Bytes(chunk8.begin(), chunk8.end()), exif8);

  // The set mixes files that lose chunks, gain one, carry bytes past the RIFF end or have odd
  // chunk sizes, each of which could leave the size field wrong.
  for (const char* file : {"webp_extended_exif3.webp", "webp_extended_xmp.webp", "webp_simple_exif6.webp",
                           "webp_riff_end.webp", "webp_odd_chunks.webp"}) {
    SCOPED_TRACE(file);
    auto webp = clean_picture(fixture(file));
    ASSERT_TRUE(webp.has_value());
    // The RIFF size counts what follows its first 8 bytes. Equality also shows that bytes behind
    // the RIFF end are not copied: webp_riff_end.webp has 28 of them, and the output would be that
    // much too long.
    EXPECT_EQ(le32_at(webp->bytes, 4), webp->bytes.size() - 8);
  }
  auto webp = clean_picture(fixture("webp_extended_exif3.webp"));
  ASSERT_TRUE(webp.has_value());
  const Bytes& out = webp->bytes;
  // Offset 20 is the 12-byte RIFF header plus the 8 bytes of chunk type and size. The flag 0x08
  // announces an EXIF chunk and has to be set here, because the cleaner writes one of its own for
  // orientation 3.
  EXPECT_EQ(out[20] & 0x08, 0x08);  // the VP8X flags, first after the RIFF header and its own
  const auto chunk = webp_exif_orientation_chunk(3);
  // The chunk must be the last thing in the file. Its 34 bytes are 8 of header and 26 of TIFF
  // block; 26 is even, so no padding byte follows.
  EXPECT_TRUE(std::equal(chunk.begin(), chunk.end(), out.end() - 34));
  EXPECT_EQ(Bytes(chunk.begin(), chunk.begin() + 8), bytes({'E', 'X', 'I', 'F', 26, 0, 0, 0}));
}

// ---- hand-made inputs ----

Bytes segment(int code, const Bytes& payload) {
  // The field counts itself but not the marker: the four payload bytes of kDqt give FF DB 00 06.
  // Two bytes hold it, so a payload may have 65533 bytes at most.
  const std::size_t length = payload.size() + 2;
  return cat(bytes({0xFF, code, int(length >> 8), int(length & 0xFF)}), payload);
}

// A little-endian TIFF whose IFD holds only an orientation entry.
Bytes tiff_with_orientation(int value) {
  // The value is stored low byte first, so 0x1234 becomes 34 12; it has to fit in 16 bits. The 26
  // bytes have the same layout as the block the cleaners write, which lets the tables use this on
  // the expected side too.
  return bytes({'I', 'I', 0x2A,         0,          8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0,
                0,   0,   value & 0xFF, value >> 8, 0, 0, 0, 0, 0, 0});
}

// The payload is 6 + 26 = 32 bytes, so the length field is 34 and the segment 36 bytes, exactly
// what the JPEG cleaner writes. That is why it can stand in an input row and in an expected
// output.
Bytes jpeg_exif(int value) {
  return segment(0xE1, cat(text("Exif"), bytes({0, 0}), tiff_with_orientation(value)));
}

const Bytes kSoi = bytes({0xFF, 0xD8});
const Bytes kEoi = bytes({0xFF, 0xD9});
const Bytes kApp0 = segment(0xE0, cat(text("JFIF"), bytes({0, 1, 1, 0, 0, 1, 0, 1, 0, 0})));
// Too short to be a real quantization table. The cleaner copies such a segment by its length
// without reading what is in it.
const Bytes kDqt = segment(0xDB, bytes({0, 1, 2, 3}));
// A scan with stuffed 0xFF 0x00, a restart marker and a 0xFF 0xFF inside its data.
const Bytes kScan =
    cat(segment(0xDA, bytes({1, 1, 0, 0, 63, 0})), bytes({0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56}));

// The length covers the data alone, not the type or the CRC. As the CRC is made up, a kept chunk
// that comes out equal shows that its CRC was copied and not worked out again.
Bytes png_chunk(std::string_view type, const Bytes& data) {
  const std::size_t n = data.size();
  return cat(bytes({int(n >> 24), int(n >> 16 & 0xFF), int(n >> 8 & 0xFF), int(n & 0xFF)}), text(type), data,
             bytes({0xC0, 0xFF, 0xEE, 0x00}));  // CRCs are neither checked nor fixed
}

const Bytes kPngSignature = bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
// The 13 data bytes describe a greyscale picture of 1 by 1 pixel with 8 bits; with length, type
// and CRC the chunk is 25 bytes.
const Bytes kIhdr = png_chunk("IHDR", bytes({0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0}));
// Not valid compressed data, which does no harm as the PNG cleaner does not unpack pixels.
const Bytes kIdat = png_chunk("IDAT", bytes({1, 2, 3}));
const Bytes kIend = png_chunk("IEND", {});

// The size field counts "WEBP" as well, hence the 4. With kVp8l alone, 14 bytes long, it says 18
// and the file has 26 bytes.
Bytes webp(const Bytes& chunks) {
  const std::size_t n = chunks.size() + 4;
  return cat(text("RIFF"), bytes({int(n & 0xFF), int(n >> 8 & 0xFF), int(n >> 16 & 0xFF), int(n >> 24)}),
             text("WEBP"), chunks);
}

// Writes just the two low bytes of the size, so a payload has to stay under 65536 bytes.
Bytes webp_chunk(std::string_view fourcc, const Bytes& payload) {
  const std::size_t n = payload.size();
  Bytes out = cat(text(fourcc), bytes({int(n & 0xFF), int(n >> 8 & 0xFF), 0, 0}), payload);
  // The padding byte is not counted in the size field. kVp8l has 5 payload bytes, states 5 and
  // takes up 8 + 5 + 1 = 14.
  if (n % 2 == 1) out.push_back(0);
  return out;
}

const Bytes kVp8l = webp_chunk("VP8L", bytes({0x2F, 0, 0, 0, 0}));
const Bytes kGifHead = cat(text("GIF89a"), bytes({1, 0, 1, 0, 0x00, 0, 0}));  // no global colour table
// A separator, position 0,0, size 1 by 1 and flags 0x00 for no local colour table; then the LZW
// code size 2, one sub-block of 2 bytes and the zero that ends the sub-blocks.
const Bytes kGifImage = bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 2, 2, 0x4C, 0x01, 0});
// A graphic control extension: label 0xF9, one sub-block of 4 bytes, then the zero that ends it.
const Bytes kGce = bytes({0x21, 0xF9, 4, 0, 0, 0, 0, 0});

// Writes the data as a single sub-block, so it must have 1 to 255 bytes. With none, its length
// byte would already end the extension and the last zero would be a stray byte.
Bytes gif_app(std::string_view id, const Bytes& data) {
  return cat(bytes({0x21, 0xFF, int(id.size())}), text(id), bytes({int(data.size())}), data, bytes({0}));
}

// States input and output in full, for small cases where one rule decides. Pieces that are kept
// appear on both sides as the same constant, so a row shows at a glance what goes, moves or is
// added.
TEST(CleanPicture, HandMadeCleanings) {
  struct Row {
    const char* name;
    Bytes input;
    Bytes output;
    Names dropped;
  };
  // Some rows traced: orientations 6 and then 1 leave 1, so no block is written. In FF 01 FF FF D0
  // the doubled FF is fill, and FF 01 FF D0 comes out. The VP8X flags 0x0E lose 0x08 and 0x04,
  // leaving 0x02, and each cleared flag is reported although no chunk follows. The flags byte 0x80
  // of the GIF image means a table of 2 colours, 3 * 2 = 6 bytes, before the LZW code size.
  const Row rows[] = {
      {"JPEG: the last orientation found counts, and 1 writes nothing",
       cat(kSoi, kApp0, jpeg_exif(6), jpeg_exif(1), kDqt, kScan, kEoi),
       cat(kSoi, kApp0, kDqt, kScan, kEoi),
       {"EXIF", "EXIF"}},
      {"JPEG: a value other than 1 is written as found",
       cat(kSoi, kApp0, jpeg_exif(0x1234), kDqt, kScan, kEoi),
       cat(kSoi, kApp0, jpeg_exif(0x1234), kDqt, kScan, kEoi),
       {"EXIF"}},
      {"JPEG: an APP0 that is not the first segment does not move the block",
       cat(kSoi, kDqt, kApp0, jpeg_exif(8), kScan, kEoi),
       cat(kSoi, jpeg_exif(8), kDqt, kApp0, kScan, kEoi),
       {"EXIF"}},
      {"JPEG: standalone markers before the scan are copied",
       cat(kSoi, bytes({0xFF, 0x01, 0xFF, 0xFF, 0xD0}), kDqt, kScan, kEoi),
       cat(kSoi, bytes({0xFF, 0x01, 0xFF, 0xD0}), kDqt, kScan, kEoi),
       {}},
      {"JPEG: an APP2 too short for its ICC signature is dropped",
       cat(kSoi, segment(0xE2, text("ICC_PROFILE")), kDqt, kScan, kEoi),
       cat(kSoi, kDqt, kScan, kEoi),
       {"APP2"}},
      {"JPEG: an APP1 of \"Exif\" and one zero is no EXIF block",
       cat(kSoi, segment(0xE1, cat(text("Exif"), bytes({0}))), kScan, kEoi),
       cat(kSoi, kScan, kEoi),
       {"APP1"}},
      {"JPEG: fill bytes after scan data are not copied",
       cat(kSoi, kScan, bytes({0xFF, 0xFF}), segment(0xFE, text("x")), bytes({0xFF, 0xFF}), kEoi),
       cat(kSoi, kScan, kEoi),
       {"comment"}},
      {"JPEG: segments between two scans are walked",
       cat(kSoi, kDqt, kScan, segment(0xFE, text("x")), kDqt, kScan, kEoi),
       cat(kSoi, kDqt, kScan, kDqt, kScan, kEoi),
       {"comment"}},
      {"PNG: the block goes after the last IHDR",
       cat(kPngSignature, kIhdr, png_chunk("eXIf", tiff_with_orientation(3)), kIhdr, kIdat, kIend),
       cat(kPngSignature, kIhdr, kIhdr, png_exif_orientation_chunk(3), kIdat, kIend),
       {"EXIF"}},
      {"PNG: unknown and ancillary chunks stay with their CRCs",
       cat(kPngSignature, kIhdr, png_chunk("vpAg", bytes({1})), png_chunk("tIME", bytes({7})), kIdat, kIend),
       cat(kPngSignature, kIhdr, png_chunk("vpAg", bytes({1})), kIdat, kIend),
       {"timestamp"}},
      {"WebP: an empty VP8X is no extended header, so the orientation is lost",
       webp(cat(webp_chunk("VP8X", {}), kVp8l, webp_chunk("EXIF", tiff_with_orientation(6)))),
       webp(cat(webp_chunk("VP8X", {}), kVp8l)),
       {"EXIF", "orientation (simple WebP)"}},
      {"WebP: both flags set and no chunks behind them",
       webp(cat(webp_chunk("VP8X", bytes({0x0C | 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0})), kVp8l)),
       webp(cat(webp_chunk("VP8X", bytes({0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0})), kVp8l)),
       {"EXIF", "XMP"}},
      {"GIF: ANIMEXTS1.0 stays; an application extension without sub-blocks goes",
       cat(kGifHead, gif_app("ANIMEXTS1.0", bytes({1, 0, 0})), bytes({0x21, 0xFF, 0}), kGifImage,
           bytes({0x3B})),
       cat(kGifHead, gif_app("ANIMEXTS1.0", bytes({1, 0, 0})), kGifImage, bytes({0x3B})),
       {"application extension"}},
      {"GIF: plain text and unknown extensions stay",
       cat(kGifHead, kGce, bytes({0x21, 0x01, 1, 'a', 0, 0x21, 0x42, 0}), kGifImage, bytes({0x3B})),
       cat(kGifHead, kGce, bytes({0x21, 0x01, 1, 'a', 0, 0x21, 0x42, 0}), kGifImage, bytes({0x3B})),
       {}},
      {"GIF: a local colour table is copied",
       cat(kGifHead, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, 1, 2, 3, 4, 5, 6, 2, 1, 9, 0, 0x3B})),
       cat(kGifHead, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x80, 1, 2, 3, 4, 5, 6, 2, 1, 9, 0, 0x3B})),
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto cleaned = clean_picture(row.input);
    ASSERT_TRUE(cleaned.has_value()) << cleaned.error().to_string();
    EXPECT_EQ(cleaned->bytes, row.output);
    EXPECT_EQ(cleaned->dropped, row.dropped);
  }
}

// Asserts the full text, as each cleaner has many ways to fail and a bad input could be refused
// for the wrong reason. Most inputs are therefore sound up to the one spot that is broken.
TEST(CleanPicture, Errors) {
  struct Row {
    const char* name;
    Bytes input;
    // Lets a row send bytes to a cleaner whose signature they lack, which reaches the "no JPEG
    // start" kind of error that detection would otherwise keep out of reach.
    std::optional<std::string_view> kind;  // passed as picture_kind's answer when set
    std::string error;
  };
  const std::string d = "the picture is damaged: ";
  const Bytes lsd = kGifHead;
  // The sizes behind some rows: GIF flags 0x87 promise 3 * 2^8 = 768 table bytes, and 0x81
  // promises 3 * 2^2 = 12 where 7 are given. A JPEG length of 5 wants 3 payload bytes and finds 2.
  // For the WebP padding, the RIFF size is 4 + 9 = 13, so the RIFF ends at byte 21; the zero at
  // index 21 is in the file but outside the RIFF. The lengths of 2^32 - 1 catch bounds checks
  // whose sum would wrap.
  const Row rows[] = {
      {"text", text("hello, this is text"), std::nullopt, "this is not a picture nolvane can clean"},
      {"two bytes of a JPEG start", bytes({0xFF, 0xD8}), std::nullopt,
       "this is not a picture nolvane can clean"},
      {"BMP", cat(text("BM"), bytes({26, 0, 0, 0, 0, 0, 0, 0, 14, 0, 0, 0, 12, 0, 0, 0})), std::nullopt,
       "nolvane cannot clean BMP pictures yet"},
      {"ICO", bytes({0, 0, 1, 0, 1, 0}), std::nullopt, "nolvane cannot clean ICO pictures yet"},
      {"CUR", bytes({0, 0, 2, 0, 1, 0}), std::nullopt, "nolvane cannot clean CUR pictures yet"},
      {"PSD", text("8BPS\x00\x01"), std::nullopt, "nolvane cannot clean PSD pictures yet"},
      {"JPEG XL", bytes({0xFF, 0x0A}), std::nullopt, "nolvane cannot clean JPEG XL pictures yet"},
      {"JPEG 2000", bytes({0xFF, 0x4F, 0xFF, 0x51}), std::nullopt,
       "nolvane cannot clean JPEG 2000 pictures yet"},
      {"HEIC by its second compatible brand",
       cat(bytes({0, 0, 0, 24}), text("ftypnone"), bytes({0, 0, 0, 0}), text("isommif1")), std::nullopt,
       "nolvane cannot clean HEIC pictures yet"},
      {"AVIF", cat(bytes({0, 0, 0, 16}), text("ftypavif"), bytes({0, 0, 0, 0})), std::nullopt,
       "nolvane cannot clean AVIF pictures yet"},
      {"TIFF", bytes({'M', 'M', 0, 0x2A, 0, 0, 0, 8}), std::nullopt,
       "nolvane cannot clean TIFF pictures yet"},

      // JPEG
      {"a PNG told as JPEG", kPngSignature, "JPEG", d + "no JPEG start"},
      {"a byte that is no marker", cat(kSoi, kApp0, bytes({0x00}), kScan, kEoi), std::nullopt,
       d + "expected a marker"},
      // Kept as segments, these would join the scan data before them once a
      // dropped segment between them is gone.
      {"a stuffed 0xFF outside scan data", cat(kSoi, bytes({0xFF, 0x00, 0x00, 0x02}), kScan, kEoi),
       std::nullopt, d + "expected a marker"},
      {"a reserved marker code", cat(kSoi, bytes({0xFF, 0x02, 0x00, 0x02}), kScan, kEoi), std::nullopt,
       d + "expected a marker"},
      {"fill bytes to the end", cat(kSoi, bytes({0xFF, 0xFF, 0xFF})), std::nullopt,
       d + "the file ends in the middle of a marker"},
      {"the end before a scan", cat(kSoi, kApp0), std::nullopt, d + "no start of scan"},
      {"a second start of image", cat(kSoi, kApp0, kSoi, kScan, kEoi), std::nullopt, d + "no start of scan"},
      {"an end of image before a scan", cat(kSoi, kDqt, kEoi), std::nullopt, d + "no start of scan"},
      {"scan data without a marker", cat(kSoi, kScan), std::nullopt,
       d + "the picture data has no end marker"},
      {"scan data ending in 0xFF", cat(kSoi, kScan, bytes({0xFF})), std::nullopt,
       d + "the picture data has no end marker"},
      {"the end after a scan and a segment", cat(kSoi, kScan, kDqt), std::nullopt,
       d + "the picture data has no end marker"},
      {"a segment without its length", cat(kSoi, bytes({0xFF, 0xC4, 0x00})), std::nullopt,
       d + "a segment has no length"},
      {"a segment length of 1", cat(kSoi, bytes({0xFF, 0xC4, 0x00, 0x01}), kScan, kEoi), std::nullopt,
       d + "a segment length is smaller than 2"},
      // Length fields pointing past the end, by one byte and by the most they can say.
      {"a segment one byte past the end", cat(kSoi, bytes({0xFF, 0xE1, 0x00, 0x05, 'E', 'x'})), std::nullopt,
       d + "a segment runs past the end of the file"},
      {"a segment of 65535", cat(kSoi, bytes({0xFF, 0xE1, 0xFF, 0xFF, 'E', 'x'})), std::nullopt,
       d + "a segment runs past the end of the file"},

      // PNG
      {"a JPEG told as PNG", cat(kSoi, kScan, kEoi), "PNG", d + "no PNG signature"},
      {"the signature alone", kPngSignature, std::nullopt, d + "no IHDR chunk"},
      {"no IEND", cat(kPngSignature, kIhdr, kIdat), std::nullopt, d + "no IEND chunk"},
      {"a cut chunk header", cat(kPngSignature, kIhdr, bytes({0, 0, 0, 0, 'I', 'E', 'N'})), std::nullopt,
       d + "a chunk header is cut off"},
      {"a chunk one byte past the end", cat(kPngSignature, cut_last(kIhdr)), std::nullopt,
       d + "a chunk runs past the end of the file"},
      {"a chunk of 2^32 - 1",
       cat(kPngSignature, bytes({0xFF, 0xFF, 0xFF, 0xFF}), text("IHDR"), bytes({0, 0, 0, 0})), std::nullopt,
       d + "a chunk runs past the end of the file"},
      {"IDAT first", cat(kPngSignature, kIdat, kIend), std::nullopt, d + "the first chunk is not IHDR"},

      // WebP
      {"a GIF told as WebP", cat(kGifHead, bytes({0x3B})), "WebP", d + "no WebP header"},
      {"a RIFF size of 3", cat(text("RIFF"), bytes({3, 0, 0, 0}), text("WEBP")), std::nullopt,
       d + "the WebP size is too small"},
      {"a RIFF size one past the end", cat(text("RIFF"), bytes({5, 0, 0, 0}), text("WEBP")), std::nullopt,
       d + "the WebP size runs past the end of the file"},
      {"a RIFF size of 2^32 - 1", cat(text("RIFF"), bytes({0xFF, 0xFF, 0xFF, 0xFF}), text("WEBP"), kVp8l),
       std::nullopt, d + "the WebP size runs past the end of the file"},
      {"a cut chunk header", webp(text("VP8L\x01")), std::nullopt, d + "a WebP chunk header is cut off"},
      {"a chunk one byte past the RIFF end", webp(cat(text("VP8L"), bytes({3, 0, 0, 0, 1, 2}))), std::nullopt,
       d + "a WebP chunk runs past the end of the file"},
      {"a chunk of 2^32 - 1", webp(cat(text("EXIF"), bytes({0xFF, 0xFF, 0xFF, 0xFF, 1, 2}))), std::nullopt,
       d + "a WebP chunk runs past the end of the file"},
      // The chunk fits the file, but its padding lies past the RIFF end.
      {"padding past the RIFF end", cat(webp(cat(text("ZZZZ"), bytes({1, 0, 0, 0, 7}))), bytes({0})),
       std::nullopt, d + "a WebP chunk padding runs past the end"},

      // GIF
      {"a WebP told as GIF", webp(kVp8l), "GIF", d + "no GIF header"},
      {"a cut screen descriptor", cat(text("GIF87a"), bytes({1, 0, 1, 0, 0, 0})), std::nullopt,
       d + "the screen descriptor is cut off"},
      {"a colour table of 768 with 6 bytes",
       cat(text("GIF89a"), bytes({1, 0, 1, 0, 0x87, 0, 0, 1, 2, 3, 4, 5, 6})), std::nullopt,
       d + "the colour table is cut off"},
      {"nothing after the screen", lsd, std::nullopt, d + "the GIF has no end"},
      {"an extension without its label", cat(lsd, bytes({0x21})), std::nullopt,
       d + "an extension is cut off"},
      {"an extension without sub-blocks", cat(lsd, bytes({0x21, 0xF9})), std::nullopt,
       d + "a block is cut off"},
      {"a sub-block one byte past the end", cat(lsd, bytes({0x21, 0xF9, 4, 0, 0, 0})), std::nullopt,
       d + "a sub-block is cut off"},
      {"a sub-block of 255 past the end", cat(lsd, bytes({0x21, 0xFE, 255, 'a'})), std::nullopt,
       d + "a sub-block is cut off"},
      {"a cut image descriptor", cat(lsd, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0})), std::nullopt,
       d + "an image block is cut off"},
      {"a cut local colour table", cat(lsd, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x81, 1, 2, 3, 4, 5, 6, 7})),
       std::nullopt, d + "a local colour table is cut off"},
      {"no LZW code size", cat(lsd, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0})), std::nullopt,
       d + "the image data is cut off"},
      {"image sub-blocks without their end", cat(lsd, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 1, 9})),
       std::nullopt, d + "a block is cut off"},
      {"image data past the end", cat(lsd, bytes({0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 9, 1})), std::nullopt,
       d + "a sub-block is cut off"},
      {"a stray byte", cat(lsd, bytes({0x00, 0x3B})), std::nullopt, d + "the GIF has a stray byte"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The two calls are not interchangeable: handing over an empty kind does not start detection,
    // it means that none was found. A row without a kind therefore has to use the form with one
    // argument.
    auto cleaned = row.kind ? clean_picture(row.input, row.kind) : clean_picture(row.input);
    ASSERT_FALSE(cleaned.has_value());
    EXPECT_EQ(cleaned.error().to_string(), row.error);
  }
}

// Compares error values rather than texts, so the kind and its detail both have to match.
TEST(CleanPicture, ErrorKindsAndMimeTypes) {
  EXPECT_EQ(clean_picture(text("hello")).error(), PictureError::not_a_picture());
  EXPECT_EQ(clean_picture(bytes({0xFF, 0x0A})).error(), PictureError::kind_not_supported("JPEG XL"));
  EXPECT_EQ(clean_picture(kPngSignature).error(), PictureError::damaged("no IHDR chunk"));
  // The told kind wins over the bytes: a PNG signature announced as BMP is refused as BMP.
  EXPECT_EQ(clean_picture(kPngSignature, "BMP").error(), PictureError::kind_not_supported("BMP"));
  // An explicit nullopt is the answer "not a picture", so even bytes that start as a PNG are
  // turned away.
  EXPECT_EQ(clean_picture(kPngSignature, std::nullopt).error(), PictureError::not_a_picture());
  EXPECT_EQ(clean_kind_mime(CleanKind::Png), "image/png");
  EXPECT_EQ(clean_kind_mime(CleanKind::Webp), "image/webp");
  EXPECT_EQ(clean_kind_mime(CleanKind::Gif), "image/gif");
}

// Tests the TIFF reader by itself, where broken offsets, counts and byte orders are easier to set
// up than inside a picture. Whatever it cannot read has to give nullopt, not an error.
TEST(ReadExifOrientation, Table) {
  // A TIFF header in `order`, the IFD at `ifd`, then `rest`.
  auto tiff = [](bool little, std::uint32_t ifd, const Bytes& rest) {
    // The letters and the 42 behind them both follow the byte order: 2A 00 for "II", 00 2A for
    // "MM".
    Bytes head = little ? bytes({'I', 'I', 0x2A, 0}) : bytes({'M', 'M', 0, 0x2A});
    const Bytes offset =
        little ? bytes({int(ifd & 0xFF), int(ifd >> 8 & 0xFF), int(ifd >> 16 & 0xFF), int(ifd >> 24)})
               : bytes({int(ifd >> 24), int(ifd >> 16 & 0xFF), int(ifd >> 8 & 0xFF), int(ifd & 0xFF)});
    return cat(head, offset, rest);
  };
  // Little-endian entries: tag, type, count, value.
  auto entry = [](int tag, int type, int count, int value) {
    // Builds 12 bytes, with the 16-bit value in the first two of the four value bytes. Type and
    // count are written as a single low byte each, so both have to stay under 256.
    return bytes({tag & 0xFF, tag >> 8, type, 0, count, 0, 0, 0, value & 0xFF, value >> 8, 0, 0});
  };
  struct Row {
    const char* name;
    Bytes input;
    std::optional<std::uint16_t> want;
  };
  // An orientation counts when its type is 3 and its count is not 0. The row with two entries
  // shows that the search ends at the first tag 0x0112: its type 4 gives nullopt although a good
  // entry follows. With the IFD at 0xFFFFFFF8, adding 8 in 32 bits would wrap to 0 and look like a
  // position inside the block.
  const Row rows[] = {
      {"little-endian", tiff(true, 8, cat(bytes({1, 0}), entry(0x0112, 3, 1, 6))), 6},
      {"big-endian", tiff(false, 8, bytes({0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 8, 0, 0})), 8},
      {"after other entries",
       tiff(true, 8, cat(bytes({2, 0}), entry(0x010F, 2, 4, 0), entry(0x0112, 3, 1, 3))), 3},
      {"the value as found, unchecked", tiff(true, 8, cat(bytes({1, 0}), entry(0x0112, 3, 1, 0x1234))),
       0x1234},
      {"the first orientation entry decides",
       tiff(true, 8, cat(bytes({2, 0}), entry(0x0112, 4, 1, 6), entry(0x0112, 3, 1, 6))), std::nullopt},
      {"a count of 0", tiff(true, 8, cat(bytes({1, 0}), entry(0x0112, 3, 0, 6))), std::nullopt},
      {"no orientation entry", tiff(true, 8, cat(bytes({1, 0}), entry(0x010F, 3, 1, 6))), std::nullopt},
      {"no entries", tiff(true, 8, bytes({0, 0})), std::nullopt},
      {"an entry cut before its value", cut_last(tiff(true, 8, cat(bytes({1, 0}), entry(0x0112, 3, 1, 6)))),
       std::nullopt},
      {"more entries counted than there are", tiff(true, 8, cat(bytes({9, 0}), entry(0x010F, 3, 1, 6))),
       std::nullopt},
      {"no room for the entry count", tiff(true, 8, bytes({1})), std::nullopt},
      {"an IFD offset near 2^32", tiff(true, 0xFFFFFFF8, bytes({1, 0})), std::nullopt},
      {"no 42", bytes({'I', 'I', 0x2B, 0, 8, 0, 0, 0, 0, 0}), std::nullopt},
      {"no byte order", bytes({'I', 'M', 0x2A, 0, 8, 0, 0, 0, 0, 0}), std::nullopt},
      {"shorter than 8", bytes({'I', 'I', 0x2A, 0, 8, 0, 0}), std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(read_exif_orientation(row.input), row.want);
  }
  // Writer and reader must agree for values outside 1 to 8 as well, as neither checks the range.
  // The 1 is included because the block builder handles it, even though the cleaners write no
  // block for an upright picture.
  for (std::uint16_t value : {0, 1, 6, 8, 0xFFFF}) {
    EXPECT_EQ(read_exif_orientation(orientation_tiff_block(value)), value);
  }
}

}  // namespace
}  // namespace nolvane::core::files
