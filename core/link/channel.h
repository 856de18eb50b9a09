// The sealed channel of a linking: both sides' halves of the SPAKE2 exchange
// (the computer in use is side E and role A, the new computer side N and
// role B), the two direction keys stretched from its result, and the sealing
// and opening of one linking message under those keys with a counter nonce.
//
// A handshake and a channel belong to one task at a time; their secrets wipe
// themselves when dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/link/code.h"
#include "crypto/secret.h"
#include "crypto/spake2.h"

namespace nolvane::core::link {

enum class LinkSide { E, N };

inline constexpr std::string_view kIdentityE = "nolvane link v1 E";
inline constexpr std::string_view kIdentityN = "nolvane link v1 N";
inline constexpr std::string_view kInfoEToN = "nolvane link v1 E to N";
inline constexpr std::string_view kInfoNToE = "nolvane link v1 N to E";

// One side's exchange between its start and its finish.
class LinkHandshake {
 public:
  LinkSide side() const { return side_; }
  // The 33 bytes to send: the side byte, then the point.
  const Bytes& first_message() const { return first_message_; }

 private:
  friend expected<LinkHandshake, LinkError> start_link_handshake(LinkSide, const LinkPassword&,
                                                                 std::string_view);
  friend struct LinkHandshakeFinisher;
  LinkHandshake(LinkSide side, std::variant<crypto::Spake2A, crypto::Spake2B> state, std::string pairing,
                Bytes first)
      : side_(side),
        state_(std::move(state)),
        pairing_(std::move(pairing)),
        first_message_(std::move(first)) {}

  LinkSide side_;
  std::variant<crypto::Spake2A, crypto::Spake2B> state_;
  std::string pairing_;
  Bytes first_message_;
};

// One side's keys and counters. Side E's send key is side N's receive key.
struct LinkChannel {
  crypto::SecretBytes send_key;       // 32 bytes
  crypto::SecretBytes receive_key;    // 32 bytes
  std::uint64_t send_counter = 0;     // messages sealed so far
  std::uint64_t receive_counter = 0;  // messages opened so far
};

// Checks the password, then starts this side's exchange with the pairing
// text ("code", or a QR pairing id in hex) as the later key salt. A random
// source that fails throws LinkRandomFailure(kCodeRandomFailed).
[[nodiscard]] expected<LinkHandshake, LinkError> start_link_handshake(LinkSide side,
                                                                      const LinkPassword& password,
                                                                      std::string_view pairing);
// Consumes the handshake. Handshake "invalid length", "bad side" or "corrupt
// message" (checked in that order) for a bad message from the other side. A
// wrong password shows only when the first message does not open.
[[nodiscard]] expected<LinkChannel, LinkError> finish_link_handshake(LinkHandshake handshake,
                                                                     BytesView other);

// 00 00 00 00 followed by the counter, most significant byte first.
Bytes link_nonce(std::uint64_t counter);

// The value as compact JSON, sealed under the send key and counter, which
// then moves on. Cannot fail.
Bytes seal_link_message(LinkChannel& channel, const json::Value& message);
// WrongCodeOrTampered when the bytes do not open under the receive counter
// (the counter stays); Message "the sealed message is not JSON: {}" when the
// opened bytes are not JSON (the counter has moved on). The opened bytes are
// wiped before this returns.
[[nodiscard]] expected<json::Value, LinkError> open_link_message(LinkChannel& channel, BytesView sealed);

}  // namespace nolvane::core::link
