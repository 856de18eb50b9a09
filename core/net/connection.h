// One WebSocket connection to the relay: opening it with the protocol header,
// the challenge handshake, and the two tasks that serve it once it is ready —
// the writer (queued texts, and a "ping" every 30 s that must be answered by
// "pong" within 10 s) and the reader (each frame becomes an Incoming item).
// Nothing else touches the socket.
//
// A Connection runs its own I/O thread. Its methods block the calling thread
// and must not be called from that I/O thread; one caller at a time. After
// start() the client meets the tasks only through the two channels and the
// dead flag; destroying the Connection aborts both tasks at once (no close
// frame, no End item).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/channels.h"
#include "core/net/error.h"
#include "proto/texts.h"

namespace nolvane::core::net {

inline constexpr int kProtocolVersion = 1;
// What a wait on the relay ends with when the program quits.
inline constexpr std::string_view kQuittingText = "nolvane is quitting";
using proto::kConnectLabel;

// The time limits of a connection; tests shorten them.
struct ConnectionLimits {
  std::chrono::milliseconds open{30'000};       // resolving, TCP, TLS and the upgrade
  std::chrono::milliseconds challenge{10'000};  // from the upgrade to the challenge
  std::chrono::milliseconds ready{10'000};      // from the hello to "ready"
  std::chrono::milliseconds ping_period{30'000};
  std::chrono::milliseconds pong{10'000};
  std::chrono::milliseconds answer{30'000};  // a request's wait for its answer
  std::size_t max_frame = 16 * 1024 * 1024;  // the relay sends at most 4 MiB
};

// "http://" becomes "ws://" and "https://" becomes "wss://"; anything else:
// ConnectionFailed "the server address must start with http:// or https://, not {}".
[[nodiscard]] expected<std::string, NetError> websocket_base(std::string_view address);

// "nolvane connect v1:" identity ":" and the 32 raw nonce bytes; or "not an
// identity: {}" (empty or holding ":") or "a nonce is 32 bytes, not {n}".
using proto::connect_challenge_text;

// {"proofs":[{"identity":…,"sig":hex}],"t":"hello"}, keys in byte order.
std::string hello_text(std::string_view identity, BytesView signature);

// Shared between a connection's tasks and its client.
struct ConnectionLinks {
  std::shared_ptr<OutgoingChannel> outgoing;
  std::shared_ptr<IncomingChannel> incoming;
  std::shared_ptr<std::atomic<bool>> dead;
};

// What an upgrade other than the relay connection's own carries: the
// pairing connection of a new computer sends its session as bearer.
struct UpgradeExtras {
  std::optional<std::string> authorization;  // the header's whole value
  // What a refused upgrade names: "the server refused the {} ({status}): {reason}".
  std::string refused_subject = "connection";
  // The error of a refused upgrade in place of that text, or none to keep it.
  std::function<std::optional<NetError>(unsigned status, std::string_view reason)> refused_as;
  // Asked while the opening, the challenge or the hello waits (every 50 ms):
  // true gives up the wait at once with ConnectionFailed kQuittingText, and
  // the connection must then be dropped.
  std::function<bool()> quitting;
};

class Connection {
 public:
  // Opens the socket to `socket_address` (ws:// or wss://, TLS checked against
  // the system's public roots, no proxy) and runs the upgrade. `server` names
  // the relay in "the connection to {} failed: {}". A refused upgrade is
  // Message "update nolvane: {}" (426) or "the server refused the connection
  // ({status}): {reason}" with the reason read from the answer's body.
  [[nodiscard]] static expected<std::unique_ptr<Connection>, NetError> open(std::string_view server,
                                                                            std::string_view socket_address,
                                                                            const ConnectionLimits& limits,
                                                                            const UpgradeExtras& extras = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The nonce of the relay's first frame, which must be the challenge.
  [[nodiscard]] expected<Bytes, NetError> read_challenge();
  // Sends the hello and waits for "ready"; frames before it are dropped.
  [[nodiscard]] expected<void, NetError> send_hello_and_wait_ready(std::string_view identity,
                                                                   BytesView signature);
  // Frames without the reader and writer tasks, for a connection that is
  // never started. One JSON frame within `limit` ("pong" and control frames
  // are passed over): Closed with the close's code and reason, Message "the
  // connection ended", ConnectionFailed "the socket failed: {}", Unexpected
  // "a binary frame" or "a frame that is not JSON: {}", and Timeout with
  // `timeout_text` when the limit passes first (the socket is then cut).
  [[nodiscard]] expected<json::Value, NetError> read_frame(std::chrono::milliseconds limit,
                                                           std::string_view timeout_text);
  // One text frame; the socket's reason on failure.
  [[nodiscard]] expected<void, std::string> send_text(std::string text);
  // Sends the close frame; a failure is of no interest.
  void close();

  // Starts the reader, then the writer; once only, after the handshake.
  ConnectionLinks start();

 private:
  struct Impl;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::core::net
