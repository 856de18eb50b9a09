// TLS presentation language as RFC 9420 uses it: big-endian integers,
// vectors with a QUIC-style variable-length header (section 2.1.2), optional<T>
// as a presence byte. Decoding is exact: truncation, non-minimal length
// headers, presence bytes other than 0/1 and trailing bytes are errors.
//
// A struct takes part by listing its fields once with NV_MLS_FIELDS(...), which
// serves both directions; a struct with a select(...) writes its own
// `void tls_write(Writer&) const` and `void tls_read(Reader&)`.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "crypto/ed25519.h"
#include "crypto/secret.h"
#include "mls/error.h"

namespace nolvane::mls {

// Largest length a vector header can carry (30 bits).
inline constexpr std::uint64_t kMaxVectorLength = (std::uint64_t{1} << 30) - 1;

class Writer {
 public:
  Writer() = default;
  // A writer of secrets (`wiping`): every buffer it outgrows, and its own
  // buffer unless taken, is wiped before it is freed.
  explicit Writer(bool wiping) : wipe_(wiping) {}
  // A writer that keeps no bytes and only counts them (encoded_size).
  struct Counting {};
  explicit Writer(Counting) : count_only_(true) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() {
    if (wipe_) crypto::wipe(out_);
  }

  void u8(std::uint8_t v) {
    if (count_only_) {
      ++counted_;
      return;
    }
    room(1);
    out_.push_back(v);
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // A length too large for the header is a fault of our own code: throws std::length_error.
  void varint(std::uint64_t v);
  void raw(BytesView bytes) {
    if (count_only_) {
      counted_ += bytes.size();
      return;
    }
    room(bytes.size());
    out_.insert(out_.end(), bytes.begin(), bytes.end());
  }
  // opaque data<V>
  void opaque(BytesView bytes) {
    varint(bytes.size());
    raw(bytes);
  }
  // A vector whose body `body(Writer&)` writes; the header is its byte length.
  // The body is written in place after room for the longest header, so a
  // large nested value (a group's tree) is not copied once per level.
  template <typename F>
  void vector(F&& body) {
    if (count_only_) {
      const std::size_t start = counted_;
      body(*this);
      counted_ += varint_size(counted_ - start);
      return;
    }
    const std::size_t start = out_.size();
    room(kLongestHeader);
    out_.resize(start + kLongestHeader);
    body(*this);
    close_vector(start);
  }

  // Room for `n` more bytes at once, so a large value is written into one
  // buffer instead of a chain of ever larger ones.
  void reserve(std::size_t n);
  // Bytes written so far (or counted).
  std::size_t size() const { return count_only_ ? counted_ : out_.size(); }

  const Bytes& bytes() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  void room(std::size_t n) {
    if (wipe_ && out_.capacity() - out_.size() < n) grow(n);
  }
  static constexpr std::size_t kLongestHeader = 4;
  // Moves the bytes to a larger buffer by hand, wiping the old one.
  void grow(std::size_t n);
  // Writes the header of the vector begun at `start` and moves its body
  // down when the header is shorter than the room left for it.
  void close_vector(std::size_t start);

  static std::size_t varint_size(std::uint64_t v) { return v < 0x40 ? 1 : v < 0x4000 ? 2 : 4; }

  Bytes out_;
  bool wipe_ = false;
  bool count_only_ = false;
  std::size_t counted_ = 0;
};

// Reads from a view that must outlive the reader. The first error sticks:
// later reads give zeros and empty values, and `error()` names the first one.
class Reader {
 public:
  explicit Reader(BytesView in, std::size_t base_offset = 0) : in_(in), base_(base_offset) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint64_t varint();
  Bytes raw(std::size_t n);
  Bytes opaque();
  // Reads a vector header and calls `element(Reader&)` until its body is used up.
  template <typename F>
  void vector(F&& element) {
    const std::size_t start = pos_;
    std::uint64_t length = varint();
    if (!ok()) return;
    if (length > remaining()) {
      pos_ = start;
      fail("vector longer than the data");
      return;
    }
    Reader inner(in_.subspan(pos_, static_cast<std::size_t>(length)), base_ + pos_);
    while (inner.ok() && !inner.at_end()) {
      std::size_t before = inner.pos_;
      element(inner);
      if (inner.ok() && inner.pos_ == before) inner.fail("vector element of no bytes");
    }
    if (!inner.ok()) {
      error_ = inner.error_;
      return;
    }
    pos_ += static_cast<std::size_t>(length);
  }

  void fail(std::string what);
  bool ok() const { return !error_.has_value(); }
  bool at_end() const { return pos_ == in_.size(); }
  std::size_t remaining() const { return in_.size() - pos_; }
  std::size_t position() const { return base_ + pos_; }
  // "<what> at byte <n>" for the first failure.
  const std::optional<std::string>& error() const { return error_; }

 private:
  bool take(std::size_t n);

  BytesView in_;
  std::size_t base_ = 0;
  std::size_t pos_ = 0;
  std::optional<std::string> error_;
};

// The exact encoding of a vector header, for callers that check sizes.
Bytes encode_varint(std::uint64_t v);
// A lone vector header, refusing anything after it.
MlsResult<std::uint64_t> decode_varint(BytesView bytes);

namespace detail {

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
concept HasFields = requires(T& t, const T& c) {
  t.fields();
  c.fields();
};

template <typename T>
concept HasCustomCodec = requires(const T& c, T& t, Writer& w, Reader& r) {
  c.tls_write(w);
  t.tls_read(r);
};

}  // namespace detail

template <typename T>
void tls_write(Writer& w, const T& value);
template <typename T>
void tls_read(Reader& r, T& value);

template <typename T>
void tls_write(Writer& w, const T& value) {
  if constexpr (std::is_same_v<T, Bytes>) {
    w.opaque(value);
  } else if constexpr (std::is_same_v<T, crypto::SecretBytes>) {
    w.opaque(value.view());
  } else if constexpr (std::is_same_v<T, crypto::Ed25519Signer>) {
    w.opaque(value.seed().view());
  } else if constexpr (std::is_same_v<T, bool>) {
    static_assert(!std::is_same_v<T, bool>, "no bool on the wire");
  } else if constexpr (std::is_enum_v<T>) {
    tls_write(w, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    w.u8(value);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    w.u16(value);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    w.u32(value);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    w.u64(value);
  } else if constexpr (detail::is_vector<T>::value) {
    w.vector([&](Writer& inner) {
      for (const auto& element : value) tls_write(inner, element);
    });
  } else if constexpr (detail::is_optional<T>::value) {
    if (value) {
      w.u8(1);
      tls_write(w, *value);
    } else {
      w.u8(0);
    }
  } else if constexpr (detail::HasCustomCodec<T>) {
    value.tls_write(w);
  } else if constexpr (detail::HasFields<T>) {
    std::apply([&](const auto&... field) { (tls_write(w, field), ...); }, value.fields());
  } else {
    static_assert(sizeof(T) == 0, "type has no TLS encoding");
  }
}

template <typename T>
void tls_read(Reader& r, T& value) {
  if constexpr (std::is_same_v<T, Bytes>) {
    value = r.opaque();
  } else if constexpr (std::is_same_v<T, crypto::SecretBytes>) {
    Bytes plain = r.opaque();
    value = crypto::SecretBytes(std::move(plain));
  } else if constexpr (std::is_same_v<T, crypto::Ed25519Signer>) {
    Bytes plain = r.opaque();
    value = crypto::Ed25519Signer(crypto::SecretBytes(std::move(plain)));
  } else if constexpr (std::is_enum_v<T>) {
    std::underlying_type_t<T> raw{};
    tls_read(r, raw);
    value = static_cast<T>(raw);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    value = r.u8();
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    value = r.u16();
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    value = r.u32();
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    value = r.u64();
  } else if constexpr (detail::is_vector<T>::value) {
    value.clear();
    r.vector([&](Reader& inner) {
      typename T::value_type element{};
      tls_read(inner, element);
      if (inner.ok()) value.push_back(std::move(element));
    });
  } else if constexpr (detail::is_optional<T>::value) {
    std::uint8_t present = r.u8();
    if (!r.ok()) return;
    if (present == 0) {
      value.reset();
    } else if (present == 1) {
      typename T::value_type inner{};
      tls_read(r, inner);
      value = std::move(inner);
    } else {
      r.fail("optional presence byte not 0 or 1");
    }
  } else if constexpr (detail::HasCustomCodec<T>) {
    value.tls_read(r);
  } else if constexpr (detail::HasFields<T>) {
    std::apply([&](auto&... field) { (tls_read(r, field), ...); }, value.fields());
  } else {
    static_assert(sizeof(T) == 0, "type has no TLS decoding");
  }
}

// Reads alternative `index` of a variant (a select(...) on a type field).
// An index past the last alternative fails with `unknown`.
template <typename Variant, std::size_t I = 0>
void tls_read_alternative(Reader& r, Variant& v, std::size_t index, const char* unknown) {
  if constexpr (I < std::variant_size_v<Variant>) {
    if (index == I) {
      std::variant_alternative_t<I, Variant> alternative{};
      tls_read(r, alternative);
      v = std::move(alternative);
      return;
    }
    tls_read_alternative<Variant, I + 1>(r, v, index, unknown);
  } else {
    r.fail(unknown);
  }
}

template <typename Variant>
void tls_write_alternative(Writer& w, const Variant& v) {
  std::visit([&](const auto& alternative) { tls_write(w, alternative); }, v);
}

template <typename T>
Bytes encode(const T& value) {
  Writer w;
  tls_write(w, value);
  return w.take();
}

// The length of the value's encoding, without writing it.
template <typename T>
std::size_t encoded_size(const T& value) {
  Writer w(Writer::Counting{});
  tls_write(w, value);
  return w.size();
}

// The same as encode, measured first and written into one buffer of its
// size: for large values (a tree, a Welcome), where growing a buffer step by
// step copies the bytes several times over and touches fresh memory each time.
template <typename T>
Bytes encode_exact(const T& value) {
  Writer w;
  w.reserve(encoded_size(value));
  tls_write(w, value);
  return w.take();
}

// The encoding of a value that holds secrets, kept in wiping memory. Measured
// first: a wiping writer that outgrows its buffer copies and wipes it.
template <typename T>
crypto::SecretBytes encode_secret(const T& value) {
  Writer w(true);
  w.reserve(encoded_size(value));
  tls_write(w, value);
  return crypto::SecretBytes(w.take());
}

// Decodes exactly one `T` from all of `bytes`; `what` names the object in errors.
template <typename T>
[[nodiscard]] MlsResult<T> decode(BytesView bytes, std::string_view what) {
  Reader r(bytes);
  T value{};
  tls_read(r, value);
  if (r.ok() && !r.at_end()) r.fail("trailing bytes");
  if (!r.ok())
    return std::unexpected(
        mls_error(MlsErrorKind::kMalformed, std::string("decode ") + std::string(what), *r.error()));
  return value;
}

}  // namespace nolvane::mls

// Lists a struct's wire fields once, in wire order, for both directions.
#define NV_MLS_FIELDS(...)                        \
  auto fields() { return std::tie(__VA_ARGS__); } \
  auto fields() const { return std::tie(__VA_ARGS__); }
