// The new computer's WebSocket to the relay's pairing relay: opened with
// the login session as bearer, then msg frames carrying the SPAKE2 messages
// and the sealed linking messages both ways. Every wait for a frame has its
// own limit (300 s unless the caller shortens it).
//
// One caller at a time; each call blocks the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/connection.h"
#include "core/net/error.h"
#include "core/ops/linking.h"

namespace nolvane::core::net {

inline constexpr std::chrono::milliseconds kPairingFrameWait{300'000};
inline constexpr std::string_view kPairingTimedOut =
    "the other device did not answer the pairing within 5 minutes";

struct PairingConnection {
  std::unique_ptr<Connection> socket;
  std::chrono::milliseconds frame_wait = kPairingFrameWait;
};

// "{ws base}/pair?person={person}&pairing={link.pairing}" with the headers
// nolvane-protocol 1 and "authorization: Bearer {session}". ConnectionFailed
// for an address that is not http(s) or not a WebSocket address; Unexpected
// "the session does not fit an authorization header: {}"; Message "the
// server refused the pairing connection ({status}): {reason}", but a 404
// "no such pairing" is Link WrongCodeOrTampered; the connection's own
// failures.
// `quitting`, when given, gives up the opening's and every frame's wait once
// it says true (ConnectionFailed kQuittingText).
[[nodiscard]] expected<PairingConnection, NetError> open_pairing_connection(
    const NewDeviceLink& link, std::string_view person, std::chrono::milliseconds frame_wait,
    const ConnectionLimits& limits = {}, std::function<bool()> quitting = {});

// {"t":"msg","bytes": standard base64} as one text frame; ConnectionFailed
// "sending to the pairing relay failed: {}".
[[nodiscard]] expected<void, NetError> send_to_pairing_relay(PairingConnection& pairing, BytesView bytes);
// The next JSON frame within the frame wait (Timeout kPairingTimedOut), or
// the connection's read errors (Closed with the close's code and reason).
[[nodiscard]] expected<json::Value, NetError> next_pairing_frame(PairingConnection& pairing);
// The bytes of the next msg frame; other frames are passed over, each
// starting the wait again. Unexpected for a msg without base64 bytes.
[[nodiscard]] expected<Bytes, NetError> receive_from_pairing_relay(PairingConnection& pairing);

}  // namespace nolvane::core::net
