#include "mls/codec.h"

#include <algorithm>
#include <stdexcept>

namespace nolvane::mls {

void Writer::grow(std::size_t n) {
  Bytes larger;
  larger.reserve(std::max({out_.size() + n, 2 * out_.capacity(), std::size_t{64}}));
  larger.assign(out_.begin(), out_.end());
  crypto::wipe(out_);
  out_ = std::move(larger);
}

void Writer::reserve(std::size_t n) {
  if (count_only_ || out_.capacity() - out_.size() >= n) return;
  if (wipe_) {
    grow(n);
  } else {
    out_.reserve(out_.size() + n);
  }
}

void Writer::u16(std::uint16_t v) {
  u8(static_cast<std::uint8_t>(v >> 8));
  u8(static_cast<std::uint8_t>(v));
}

void Writer::u32(std::uint32_t v) {
  u16(static_cast<std::uint16_t>(v >> 16));
  u16(static_cast<std::uint16_t>(v));
}

void Writer::u64(std::uint64_t v) {
  u32(static_cast<std::uint32_t>(v >> 32));
  u32(static_cast<std::uint32_t>(v));
}

void Writer::varint(std::uint64_t v) {
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else if (v <= kMaxVectorLength) {
    u32(static_cast<std::uint32_t>(0x80000000u | v));
  } else {
    throw std::length_error("MLS vector longer than 2^30 - 1 bytes");
  }
}

void Writer::close_vector(std::size_t start) {
  const std::size_t body = start + kLongestHeader;
  const std::size_t length = out_.size() - body;
  Writer header;
  header.varint(length);
  const Bytes& h = header.out_;
  std::copy(h.begin(), h.end(), out_.begin() + static_cast<std::ptrdiff_t>(start));
  const std::size_t gap = kLongestHeader - h.size();
  if (gap == 0) return;
  std::copy(out_.begin() + static_cast<std::ptrdiff_t>(body), out_.end(),
            out_.begin() + static_cast<std::ptrdiff_t>(start + h.size()));
  // The bytes left behind past the end are a copy of the body's tail.
  if (wipe_) crypto::wipe(std::span(out_).last(gap));
  out_.resize(out_.size() - gap);
}

bool Reader::take(std::size_t n) {
  if (!ok()) return false;
  if (remaining() < n) {
    fail("truncated");
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!take(1)) return 0;
  return in_[pos_++];
}

std::uint16_t Reader::u16() {
  if (!take(2)) return 0;
  std::uint16_t v = static_cast<std::uint16_t>((in_[pos_] << 8) | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}

std::uint32_t Reader::u32() {
  if (!take(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += 4;
  return v;
}

std::uint64_t Reader::u64() {
  if (!take(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | in_[pos_ + i];
  pos_ += 8;
  return v;
}

std::uint64_t Reader::varint() {
  if (!take(1)) return 0;
  const std::uint8_t first = in_[pos_];
  const int prefix = first >> 6;
  if (prefix == 3) {
    fail("invalid vector length prefix");
    return 0;
  }
  const std::size_t size = std::size_t{1} << prefix;
  if (!take(size)) return 0;
  std::uint64_t v = first & 0x3f;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | in_[pos_ + i];
  // Each length has exactly one encoding; a longer form than needed is refused.
  if ((size == 2 && v < 0x40) || (size == 4 && v < 0x4000)) {
    fail("non-minimal vector length");
    return 0;
  }
  pos_ += size;
  return v;
}

Bytes Reader::raw(std::size_t n) {
  if (!take(n)) return {};
  Bytes out(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
            in_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
  pos_ += n;
  return out;
}

Bytes Reader::opaque() {
  const std::size_t start = pos_;
  std::uint64_t length = varint();
  if (!ok()) return {};
  if (length > remaining()) {
    pos_ = start;  // name the header, not the byte after it
    fail("vector longer than the data");
    return {};
  }
  return raw(static_cast<std::size_t>(length));
}

void Reader::fail(std::string what) {
  if (error_) return;
  error_ = std::move(what) + " at byte " + std::to_string(position());
}

Bytes encode_varint(std::uint64_t v) {
  Writer w;
  w.varint(v);
  return w.take();
}

MlsResult<std::uint64_t> decode_varint(BytesView bytes) {
  Reader r(bytes);
  std::uint64_t v = r.varint();
  if (r.ok() && !r.at_end()) r.fail("trailing bytes");
  if (!r.ok())
    return std::unexpected(mls_error(MlsErrorKind::kMalformed, "decode vector length", *r.error()));
  return v;
}

}  // namespace nolvane::mls
