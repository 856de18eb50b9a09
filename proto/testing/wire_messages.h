// MLS messages with just the fields the relay reads, laid out by hand so that
// the relay's reading is checked against the RFC's layout rather than against
// mls/'s own writer. For tests only.
#pragma once

#include <cstdint>
#include <string>

#include "base/bytes.h"

namespace nolvane::proto::testing {

namespace detail {
// Writes the low width bytes of v, highest byte first: 0x4001 with width 2 gives 40 01. Higher
// bits are dropped, and width must not pass 8, the size of v.
inline void put(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// The top two bits of the first byte tell how long the length itself is. 63 bytes give 3F, 64 give
// 40 40 and 16384 give 80 00 40 00. The longest form leaves 30 bits for the length, so v must stay
// below 2^30 bytes.
inline void put_vector(Bytes& out, BytesView v) {
  if (v.size() < 64) {
    put(out, v.size(), 1);
  } else if (v.size() < 16384) {
    put(out, 0x4000 | v.size(), 2);
  } else {
    put(out, 0x80000000u | v.size(), 4);
  }
  out.insert(out.end(), v.begin(), v.end());
}

}  // namespace detail

// Ends after the empty vector that follows the transcript, so it suits only a reader that stops
// there.
inline Bytes group_info(BytesView group_id, std::uint64_t epoch) {
  Bytes out;
  detail::put(out, 1, 2);
  detail::put(out, 4, 2);
  detail::put(out, 1, 2);
  detail::put(out, 1, 2);
  detail::put_vector(out, group_id);
  detail::put(out, epoch, 8);
  detail::put_vector(out, to_bytes("tree hash"));
  detail::put_vector(out, to_bytes("transcript"));
  detail::put_vector(out, {});
  return out;
}

// A different payload makes two messages of the same group and epoch differ.
inline Bytes application_message(BytesView group_id, std::uint64_t epoch, const std::string& payload) {
  Bytes out;
  detail::put(out, 1, 2);
  detail::put(out, 2, 2);
  detail::put_vector(out, group_id);
  detail::put(out, epoch, 8);
  detail::put(out, 1, 1);
  detail::put_vector(out, to_bytes(payload));
  return out;
}

inline Bytes commit_message(BytesView group_id, std::uint64_t epoch, const std::string& payload) {
  Bytes out;
  detail::put(out, 1, 2);
  detail::put(out, 1, 2);
  detail::put_vector(out, group_id);
  detail::put(out, epoch, 8);
  detail::put(out, 1, 1);  // member sender
  detail::put(out, 0, 4);
  detail::put_vector(out, {});
  detail::put(out, 3, 1);
  detail::put_vector(out, to_bytes(payload));
  return out;
}

// salt goes into the init key alone, so two packages of one identity and key can still differ.
inline Bytes key_package(const std::string& identity, BytesView signature_key, bool last_resort,
                         const std::string& salt) {
  Bytes out;
  detail::put(out, 1, 2);
  detail::put(out, 5, 2);
  detail::put(out, 1, 2);
  detail::put(out, 1, 2);
  detail::put_vector(out, to_bytes("init key " + salt));
  detail::put_vector(out, to_bytes("encryption key"));
  detail::put_vector(out, signature_key);
  detail::put(out, 1, 2);
  detail::put_vector(out, to_bytes(identity));
  for (int i = 0; i < 5; ++i) detail::put_vector(out, {});
  detail::put(out, 1, 1);
  detail::put(out, 0, 8);
  // With the 0 before it, this spans the widest range two 64-bit fields can hold.
  detail::put(out, ~0ull, 8);
  detail::put_vector(out, {});
  detail::put_vector(out, to_bytes("leaf signature"));
  // Built apart because put_vector needs the finished length: with last_resort the result is 03 00
  // 0A 00, without it a single 00.
  Bytes extensions;
  if (last_resort) {
    detail::put(extensions, 0x000A, 2);
    detail::put_vector(extensions, {});
  }
  detail::put_vector(out, extensions);
  detail::put_vector(out, to_bytes("signature"));
  return out;
}

}  // namespace nolvane::proto::testing
