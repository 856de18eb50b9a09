// Requests over the WebSocket: the decoder of one frame and the handlers of
// each area. Handlers run on the relay's I/O thread and answer at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "relay/relay.h"

namespace nolvane::relay {

// Decodes one text frame from `sender` and answers it. Returns the answer
// frame, or an empty text when the frame carries no usable id (it is then
// ignored). Never throws for anything the peer sends.
//
// A storage failure ends the request as StorageFailure. Before the request
// runs, `if_out_of_space`, when given, is set to the answer that refuses it
// for want of space when the relay keeps that apart from a storage fault (a
// send: the client gives that post up, where a closed connection would have
// it sent again and again), and left empty for every other request.
std::string handle_frame(Relay& relay, const Sender& sender, std::string_view frame,
                         std::string* if_out_of_space = nullptr);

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

// The catch-up after ready, in the order a new connection gets it: its
// stored Welcomes, a work notice, the open asks of the person's other
// devices, the answered notices queued for it (handed over once) and one
// draft notice. The person parts are for devices only.
enum class CatchUp : int { kWelcomes, kWork, kAsked, kAnswered, kDraft };
inline constexpr CatchUp kCatchUpOrder[] = {CatchUp::kWelcomes, CatchUp::kWork, CatchUp::kAsked,
                                            CatchUp::kAnswered, CatchUp::kDraft};

// One batch of a catch-up part: notices of stored ids after the previous
// batch's `last`, oldest first. The connection sends a part in such batches,
// each as its queue drains, so that no catch-up, however large, is held at
// once. No frames: the part is done.
struct CatchUpBatch {
  std::vector<std::string> frames;
  std::int64_t last = 0;  // the id to continue after
  std::size_t bytes = 0;

  // Takes the frame of stored id `id` unless it would take the batch past
  // `max_bytes`; the first always fits, so that a batch always moves on.
  bool add(std::string frame, std::int64_t id, std::size_t max_bytes) {
    if (!frames.empty() && bytes + frame.size() > max_bytes) return false;
    bytes += frame.size();
    frames.push_back(std::move(frame));
    last = id;
    return true;
  }
};

// One batch from `sql`, whose rows come in id order: `frame_of` reads a
// row's id and notice.
using CatchUpRow = expected<std::pair<std::int64_t, std::string>, sqlite::Error>;
CatchUpBatch gather_catch_up(Relay& relay, std::string_view sql, sqlite::Params params, std::size_t max_bytes,
                             const std::function<CatchUpRow(const sqlite::Row&)>& frame_of);
// The largest id `sql` (one whole number) names, 0 when none.
std::int64_t newest_catch_up_id(Relay& relay, std::string_view sql, sqlite::Params params);

// Where the part stands at the connect: its newest stored id (0 when it
// has nothing). The catch-up stops there; what is stored later arrives as
// live notices. The single notices (work, draft) count as id 1.
std::int64_t catch_up_mark(Relay& relay, const Sender& sender, CatchUp part);
// The next batch of the part: ids after `after` up to `up_to`, at most
// `max_bytes` together.
CatchUpBatch catch_up_batch(Relay& relay, const Sender& sender, CatchUp part, std::int64_t after,
                            std::int64_t up_to, std::size_t max_bytes);

// Pairing requests from the computer in use (relay/pairing.cpp).
Outcome handle_pairing_request(Relay& relay, const Sender& sender, std::string_view t, const Json& request);
bool is_pairing_request(std::string_view t);

}  // namespace nolvane::relay
