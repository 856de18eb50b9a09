#include "mls/codec.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "mls/testing/vectors.h"

namespace nolvane::mls {
namespace {

using testing::hex_field;
using testing::load_vectors;
using testing::uint_field;

Bytes hex(std::string_view text) { return *hex_decode(text); }

TEST(CodecVectors, VectorHeadersDecodeAndReencode) {
  const auto vectors = load_vectors("deserialization.json");
  ASSERT_FALSE(vectors.empty());
  for (const auto& entry : vectors) {
    const auto& o = entry.as_object();
    const Bytes header = hex_field(o, "vlbytes_header");
    const std::uint64_t length = uint_field(o, "length");
    SCOPED_TRACE(hex_encode(header));
    const auto decoded = decode_varint(header);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
    EXPECT_EQ(*decoded, length);
    EXPECT_EQ(encode_varint(length), header);
  }
}

TEST(Codec, RefusesMalformedVectorHeaders) {
  struct Row {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Row rows[] = {
      {"empty", "", "decode vector length: truncated at byte 0"},
      // 5 fits one byte
      {"two-byte form of a one-byte length", "4005",
       "decode vector length: non-minimal vector length at byte 0"},
      // 63 fits one byte
      {"two-byte form of 63", "403f", "decode vector length: non-minimal vector length at byte 0"},
      // 0x3fff fits two bytes
      {"four-byte form of a two-byte length", "80003fff",
       "decode vector length: non-minimal vector length at byte 0"},
      {"four-byte form of zero", "80000000", "decode vector length: non-minimal vector length at byte 0"},
      // the 8-byte QUIC form is not allowed in MLS
      {"eight-byte prefix", "c000000000000001",
       "decode vector length: invalid vector length prefix at byte 0"},
      {"truncated two-byte header", "40", "decode vector length: truncated at byte 0"},
      {"truncated four-byte header", "800040", "decode vector length: truncated at byte 0"},
      {"trailing byte", "0d00", "decode vector length: trailing bytes at byte 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode_varint(hex(row.hex));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, row.error);
  }
}

TEST(Codec, VectorHeaderBoundaries) {
  EXPECT_EQ(encode_varint(0), hex("00"));
  EXPECT_EQ(encode_varint(63), hex("3f"));
  EXPECT_EQ(encode_varint(64), hex("4040"));
  EXPECT_EQ(encode_varint(16383), hex("7fff"));
  EXPECT_EQ(encode_varint(16384), hex("80004000"));
  EXPECT_EQ(encode_varint(kMaxVectorLength), hex("bfffffff"));
  EXPECT_THROW(encode_varint(kMaxVectorLength + 1), std::length_error);
}

// A small struct with every kind of field, listed once.
struct Sample {
  std::uint8_t a = 0;
  std::uint16_t b = 0;
  std::uint32_t c = 0;
  std::uint64_t d = 0;
  Bytes data;
  std::vector<std::uint16_t> list;
  std::optional<Bytes> maybe;

  bool operator==(const Sample&) const = default;
  NV_MLS_FIELDS(a, b, c, d, data, list, maybe)
};

TEST(Codec, StructRoundTripIsExact) {
  const Sample sample{1, 0x0203, 0x04050607, 0x08090a0b0c0d0e0f, hex("aabb"), {1, 0xffff}, hex("cc")};
  const Bytes encoded = encode(sample);
  EXPECT_EQ(hex_encode(encoded), "0102030405060708090a0b0c0d0e0f02aabb040001ffff0101cc");
  const auto decoded = decode<Sample>(encoded, "Sample");
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text;
  EXPECT_EQ(*decoded, sample);

  // Every strict prefix is truncated, and any extra byte is refused.
  for (std::size_t n = 0; n < encoded.size(); ++n) {
    SCOPED_TRACE(n);
    const auto cut = decode<Sample>(BytesView(encoded).first(n), "Sample");
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().text.find("decode Sample: "), std::string::npos);
  }
  Bytes longer = encoded;
  longer.push_back(0);
  const auto extra = decode<Sample>(longer, "Sample");
  ASSERT_FALSE(extra.has_value());
  EXPECT_EQ(extra.error().text, "decode Sample: trailing bytes at byte 26");
}

// The wiping writer grows its buffer by hand; what it writes must not differ
// from the plain writer's bytes, across every growth step. A counting writer
// (which sizes buffers ahead) counts exactly as many, across header sizes.
TEST(Codec, WipingWriterWritesTheSameBytes) {
  for (const std::size_t n : {0u, 1u, 63u, 64u, 65u, 300u, 70000u}) {
    SCOPED_TRACE(n);
    Bytes body(n);
    for (std::size_t i = 0; i < n; ++i) body[i] = static_cast<std::uint8_t>(i * 7);
    const auto write = [&](Writer& w) {
      w.u8(9);
      w.u64(0x0102030405060708);
      w.vector([&](Writer& inner) {
        inner.opaque(body);
        inner.u16(0xabcd);
      });
      w.raw(body);
    };
    Writer plain;
    Writer wiping(true);
    Writer counting(Writer::Counting{});
    write(plain);
    write(wiping);
    write(counting);
    EXPECT_EQ(counting.size(), plain.size());
    EXPECT_EQ(wiping.take(), plain.take());
  }
}

TEST(Codec, RefusesBadInnerStructure) {
  struct Row {
    const char* name;
    const char* hex;
    const char* error;
  };
  const Row rows[] = {
      // the presence byte of `maybe` is 2
      {"presence byte", "0102030405060708090a0b0c0d0e0f02aabb040001ffff02cc",
       "decode Sample: optional presence byte not 0 or 1 at byte 24"},
      // the list says 3 bytes: one uint16 and half of another
      {"element split by its vector", "0102030405060708090a0b0c0d0e0f02aabb030001ff00",
       "decode Sample: truncated at byte 21"},
      // the list header uses the 0b11 prefix MLS does not allow
      {"list header prefix", "01020304050607080900000000000000ff",
       "decode Sample: invalid vector length prefix at byte 16"},
      {"opaque past the end", "0102030405060708090a0b0c0d0e0f3faabb",
       "decode Sample: vector longer than the data at byte 15"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto decoded = decode<Sample>(hex(row.hex), "Sample");
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().text, row.error);
  }
}

}  // namespace
}  // namespace nolvane::mls
