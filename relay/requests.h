// Requests over the WebSocket: the decoder of one frame and the handlers of
// each area. Handlers run on the relay's I/O thread and answer at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "relay/relay.h"

namespace nolvane::relay {

// Decodes one text frame from `sender` and answers it. Returns the answer
// frame, or an empty text when the frame carries no usable id (it is then
// ignored). Never throws for anything the peer sends.
std::string handle_frame(Relay& relay, const Sender& sender, std::string_view frame);

// A request as read: a JSON object, each key at most once.
using Json = json::Value;

// Whether arrays and objects nest at most `max_depth` deep. The relay reads
// peers' JSON with limits tighter than the reader's own.
bool within_depth(const json::Value& value, std::size_t max_depth);

// Typed readers of request members; the refusal names the member.
std::expected<std::string, Refusal> member_text(const Json& request, std::string_view key);
std::expected<std::uint64_t, Refusal> member_u64(const Json& request, std::string_view key);
std::expected<Bytes, Refusal> member_base64(const Json& request, std::string_view key);
std::expected<Bytes, Refusal> member_hex(const Json& request, std::string_view key);
bool has_member(const Json& request, std::string_view key);
// The request's `room`, which must be a room id.
std::expected<std::string, Refusal> room_member(const Json& request);
// Only a device may make the request `t`: an agent identity is refused "an
// agent identity may not use {t}".
Outcome device_only(const Sender& sender, std::string_view t);

// Area handlers, keyed by the request's `t`.
Outcome handle_room_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);
Outcome handle_membership_request(Relay& relay, const Sender& sender, std::string_view t,
                                  const Json& request);
Outcome handle_directory_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);

bool is_room_request(std::string_view t);
bool is_membership_request(std::string_view t);
bool is_directory_request(std::string_view t);

// The catch-up notices a new connection gets right after ready and after
// its stored Welcomes (welcome_catch_up): those of the person's own data
// (person_catch_up_frames in person_scope.h).
std::vector<std::string> catch_up_frames(Relay& relay, const Sender& sender);

// The stored Welcomes of the identity after Welcome id `after` up to `up_to`, oldest first,
// as welcome notices of at most `max_bytes` together (at least one). The
// connection sends them in such batches as its queue drains, so that many
// large Welcomes are never held at once. No frames: none are left.
struct WelcomeBatch {
  std::vector<std::string> frames;
  std::int64_t last = 0;  // the id to continue after
};
WelcomeBatch welcome_catch_up(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                              std::size_t max_bytes);
// The newest stored Welcome id of the identity, 0 when none: the catch-up
// stops there, and later Welcomes come as live notices.
std::int64_t last_welcome_id(Relay& relay, const std::string& identity);

// Pairing requests from the computer in use (relay/pairing.cpp).
Outcome handle_pairing_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);
bool is_pairing_request(std::string_view t);

}  // namespace nolvane::relay
