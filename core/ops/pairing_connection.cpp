/*
 * Carries raw bytes between the new computer and the relay's pairing endpoint, as base64 inside
 * JSON text frames on one WebSocket. open_pairing_connection checks the server address and the
 * session before it dials, then hands back the socket together with its frame wait. Sending and
 * receiving work on that one object. Receiving reads through next_pairing_frame, so both ways of
 * reading share one time limit and one timeout text.
 */
#include "core/ops/pairing_connection.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "base/encoding.h"
#include "core/net/answer.h"
#include "core/net/texts.h"

namespace nolvane::core::net {
namespace {

// A header value carries no line break, NUL or other control character but tab.
expected<void, std::string> header_value(std::string_view value) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would compare as negative,
  // fall below 0x20 and be refused. As an unsigned value it passes.
  const bool fits = std::ranges::none_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7f;
  });
  if (!fits) return unexpected(std::string("it holds a control character"));
  return {};
}

// A frame that is not an object, has no "t", or has a "t" that is not text gives false, so the
// receiving loop skips it instead of failing.
bool is_kind(const json::Value& frame, std::string_view kind) {
  const json::Value* t = frame.if_object() ? frame.find("t") : nullptr;
  return t != nullptr && t->if_string() != nullptr && *t->if_string() == kind;
}

}  // namespace

expected<PairingConnection, NetError> open_pairing_connection(const NewDeviceLink& link,
                                                              std::string_view person,
                                                              std::chrono::milliseconds frame_wait,
                                                              const ConnectionLimits& limits,
                                                              std::function<bool()> quitting) {
  NV_TRY(const std::string base, websocket_base(link.server));
  const std::string address = fmt::format("{}/pair?person={}&pairing={}", base, person, link.pairing);
  NV_TRY_VOID(msg_session_header(header_value(link.session)));
  UpgradeExtras extras;
  extras.authorization = "Bearer " + link.session;
  extras.refused_subject = "pairing connection";
  extras.quitting = std::move(quitting);
  // No open, unjoined attempt: the code was wrong before (a code allows one
  // try), or it ran out. The person needs a new code either way.
  extras.refused_as = [](unsigned status, std::string_view reason) -> std::optional<NetError> {
    // Status and text must both match exactly. None leaves any other refusal to the connection's
    // general wording, built with refused_subject.
    if (status == 404 && reason == "no such pairing")
      return NetError::link(LinkError::wrong_code_or_tampered());
    return std::nullopt;
  };
  NV_TRY(std::unique_ptr<Connection> socket, Connection::open(link.server, address, limits, extras));
  return PairingConnection{std::move(socket), frame_wait};
}

expected<void, NetError> send_to_pairing_relay(PairingConnection& pairing, BytesView bytes) {
  json::Value frame;
  frame.set("t", "msg");
  frame.set("bytes", base64_encode(bytes));
  if (auto sent = pairing.socket->send_text(json::write(frame)); !sent) {
    return unexpected(NetError::connection_failed("sending to the pairing relay failed: " + sent.error()));
  }
  return {};
}

expected<json::Value, NetError> next_pairing_frame(PairingConnection& pairing) {
  return pairing.socket->read_frame(pairing.frame_wait, kPairingTimedOut);
}

expected<Bytes, NetError> receive_from_pairing_relay(PairingConnection& pairing) {
  while (true) {
    NV_TRY(const json::Value frame, next_pairing_frame(pairing));
    if (!is_kind(frame, "msg")) continue;
    return answer_base64(frame, "bytes");
  }
}

}  // namespace nolvane::core::net
