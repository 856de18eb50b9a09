// Posting a room entry: the relay operation "send", which offers one sealed
// message and reads the relay's answer as the outbox takes it, the check of
// a text against a room's rule on suspicious messages, and the queueing of
// a plain post that the post commands call.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

// Reads one answer to "send" for the sealed `bytes`. Without a refusal word:
// the payload (Refused with `err`) and its whole-number `seq`. With one, in
// this order: another group than the message's, or a later epoch, is Behind;
// "posting limit" is PostingLimit (Unexpected when retryAfter is missing or
// below 1); any other word is Rejected with it. Pure.
[[nodiscard]] expected<outbox::SendOutcome, NetError> read_send_answer(const Answer& answer, BytesView bytes);

// The body of "send": {room, bytes, files when any, change: "room" when
// marked}.
[[nodiscard]] json::Value send_request_body(std::string_view room, BytesView bytes,
                                            const std::vector<std::string>& files, bool room_change);

// Sends send_request_body as "send" and reads the answer. Exactly one
// request; nothing is stored (the flush marks the row before, see
// store::mark_sent_unanswered).
[[nodiscard]] expected<outbox::SendOutcome, NetError> send_room_entry(RelayClient& client,
                                                                      std::string_view room, BytesView bytes,
                                                                      const std::vector<std::string>& files,
                                                                      bool room_change);

// Refused "this room does not allow messages that look suspicious: {}" (the
// findings' reasons joined by "; ") when the room's roles keep such messages
// out and the text has findings. An empty text, a room without stored roles
// and a private chat pass; the roles' read errors pass through.
[[nodiscard]] expected<void, store::StoreError> check_suspicious_text(const store::Store& store,
                                                                      std::string_view room,
                                                                      std::string_view text);

// Checks the text and queues it as a new post; gives its message id. Needs
// nothing of the relay: the room's state is this device's own.
[[nodiscard]] expected<std::string, NetError> queue_post(RelayClient& client, std::string_view room,
                                                         std::string_view text,
                                                         const std::vector<records::MentionIn>& mentions);
// The same into `store`, at `now` (ms since the epoch).
[[nodiscard]] expected<std::string, NetError> queue_post_in(store::Store& store, std::string_view room,
                                                            std::string_view text,
                                                            const std::vector<records::MentionIn>& mentions,
                                                            std::int64_t now);

// queue_post, then a flush of the room. The flush's
// own result is not looked at: once queued, the post is failed only by its
// row (Refused with the row's reason), so a retry never posts it twice; else
// the new message id comes back, also when it still waits.
[[nodiscard]] expected<std::string, NetError> prepare_post(RelayClient& client, std::string_view room,
                                                           std::string_view text,
                                                           const std::vector<records::MentionIn>& mentions);

}  // namespace nolvane::core::net
