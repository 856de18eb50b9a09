// The outbox: everything this device seals for a room waits here until the
// relay has placed it. Putting a message or a key change in, listing what
// waits, sealing a waiting message again for a newer epoch, turning the
// relay's answer to a `send` into the store's state, and sending a failed
// post again.
//
// Each writing function runs one BEGIN IMMEDIATE transaction that holds both
// its MLS step (a ratchet step, a pending commit, a dropped commit) and its
// rows: on any failure nothing of either is left. One task at a time, as for
// the Store. Errors are StoreErrors: Refused for the outbox's own refusals,
// Invalid for a request the outbox's state does not allow, Corrupt for a
// stored content that does not read; sealing, MLS and database failures pass
// through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/records/message.h"
#include "core/rooms/seal.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::outbox {

using store::Store;
using store::StoreError;

// The relay's answer to `send`, as the relay operation read it.
namespace outcome {
struct Accepted {
  std::int64_t seq = 0;  // the place the room gave the entry
  bool operator==(const Accepted&) const = default;
};
// The room's group differs from this device's, or its epoch is later.
struct Behind {
  bool operator==(const Behind&) const = default;
};
// Refused by the posting limit; retry_after_ms is at least 1, as received.
struct PostingLimit {
  std::int64_t retry_after_ms = 0;
  bool operator==(const PostingLimit&) const = default;
};
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
}  // namespace outcome
using SendOutcome =
    std::variant<outcome::Accepted, outcome::Behind, outcome::PostingLimit, outcome::Rejected>;

// What record_post_answer did with the answer.
namespace settlement {
// The place is recorded.
struct Settled {
  bool operator==(const Settled&) const = default;
};
// A message met Behind: only its sent mark was cleared; seal it again after reading.
struct Behind {
  bool operator==(const Behind&) const = default;
};
// A key change met Behind: its pending commit and its row are gone.
struct ChangeDropped {
  bool operator==(const ChangeDropped&) const = default;
};
// Not to be sent again before this time (ms since 1970).
struct HeldUntil {
  std::int64_t at = 0;
  bool operator==(const HeldUntil&) const = default;
};
// A message is marked failed with the reason; a key change is dropped.
struct Rejected {
  std::string reason;
  bool operator==(const Rejected&) const = default;
};
}  // namespace settlement
using OutboxSettlement = std::variant<settlement::Settled, settlement::Behind, settlement::ChangeDropped,
                                      settlement::HeldUntil, settlement::Rejected>;

// One waiting row as the room's flush sends it.
struct OutboxItem {
  std::string local_id;
  bool is_change = false;
  Bytes bytes;                         // the sealed message, or the commit
  std::vector<std::string> file_refs;  // the refs a post brings; empty for everything else
  std::optional<Bytes> welcome;        // a change that adds devices
  std::int64_t created_at = 0;
  std::optional<std::int64_t> waiting_until;  // held by the posting limit until then
  bool room_change = false;                   // sent with "change": "room"; never for a key change
  bool operator==(const OutboxItem&) const = default;
};

// Seals `content` for the room and queues it (transaction). The id must be
// new on this device, for a typing mark too (Refused "the id {} is already
// used on this device; make ids with message::new_id"). A post is stored at
// once as "waiting"; every other kind is only tried, so a content the room
// would refuse fails here; a typing mark is sealed and never stored.
[[nodiscard]] expected<Bytes, StoreError> enqueue_message(Store& store, std::string_view room,
                                                          const records::MessageContent& content,
                                                          std::int64_t now);

// A plain post of `text` with these mentions under `local_id`, which must be
// non-empty and free of ":" (received messages use "room:place").
[[nodiscard]] expected<Bytes, StoreError> enqueue_post(Store& store, std::string_view room,
                                                       std::string_view local_id, std::string_view text,
                                                       const std::vector<records::MentionIn>& mentions,
                                                       std::int64_t now);

// Stages a key change that removes `remove` and adds the devices of
// `key_packages`, and queues it under `local_id` with its newcomers in
// key-package order (transaction). One key change per room at a time,
// waiting or accepted: Invalid "a key change for {} is already waiting for
// the room's answer".
[[nodiscard]] expected<rooms::SealedChange, StoreError> enqueue_change(Store& store, std::string_view room,
                                                                       std::string_view local_id,
                                                                       const std::vector<Bytes>& key_packages,
                                                                       const std::vector<std::string>& remove,
                                                                       std::int64_t now);

// The room's waiting rows, oldest first, each with the file refs and the
// room-change mark of its content. Held rows are listed; whether to send
// them is the flush's decision. One damaged content fails the whole list.
[[nodiscard]] expected<std::vector<OutboxItem>, StoreError> pending_outbox(const Store& store,
                                                                           std::string_view room);

// Seals a waiting message again for the room's current epoch, after the
// relay answered Behind and the room was read (transaction). A row without
// content is rebuilt as a post from the stored message's text, reply and
// files (its mentions are not kept); the rebuilt content is not stored.
// Invalid "no chat message {} waits in the outbox of {}".
[[nodiscard]] expected<Bytes, StoreError> reseal_outbox_message(Store& store, std::string_view room,
                                                                std::string_view local_id);

// A post is queued with its files before the relay has taken them: each
// file waits in store::outbox_uploads under a ref of this device's own, and
// the post holds the room's later rows back (pending_outbox ends before it)
// until every file is up.
//
// The first waiting row of the room when it is such a post.
[[nodiscard]] expected<std::optional<std::string>, StoreError> post_awaiting_uploads(const Store& store,
                                                                                     std::string_view room);
// One file of the post is up under the relay's `ref` (transaction): the
// content, the message's file rows and its upload row take it in place of
// `own_ref`. When it was the last, the post and every message waiting after
// it are sealed, once each, and true comes back.
[[nodiscard]] expected<bool, StoreError> record_file_upload(Store& store, std::string_view room,
                                                            std::string_view local_id,
                                                            std::string_view own_ref, std::string_view ref);
// A message queued while a post of its room waits for uploads is kept
// unsealed (empty bytes) until that post's last upload is recorded or the
// post fails; this seals, in queue order, each such row no upload holds
// any more (transaction). Nothing to do is the common case.
[[nodiscard]] expected<void, StoreError> seal_released_rows(Store& store, std::string_view room);

// Turns the relay's answer to a row's `send` into the store's state
// (transaction): an accepted post leaves the outbox as "sent"; an accepted
// change or other message keeps its row with its place until reading reaches
// it; Behind writes nothing for a message and drops a change; the posting
// limit holds the row; a refusal fails a message and drops a change. Every
// answer clears the row's "sent, answer not seen" mark. Refused for a row
// already failed; Invalid for no row or one already accepted.
[[nodiscard]] expected<OutboxSettlement, StoreError> record_post_answer(Store& store, std::string_view room,
                                                                        std::string_view local_id,
                                                                        const SendOutcome& answer);

// Queues a failed own post to be sent again, resealed from its stored
// content (transaction). Refused as store::check_own_failed_post, or "{} has
// no failed post in the outbox of {}; nothing was sent again". The caller
// shows the failure reason first: a post that "may or may not have arrived"
// can arrive twice.
[[nodiscard]] expected<void, StoreError> requeue_failed_post(Store& store, std::string_view room,
                                                             std::string_view id, std::int64_t now);

// The kind word of a stored outbox content and the message it points at
// (edit, delete, react, seen); no content is a post. Corrupt "the failed
// message {} in {} is damaged: {}" / "… needs a newer nolvane".
struct FailedKind {
  std::string kind;
  std::optional<std::string> target;
  bool operator==(const FailedKind&) const = default;
};
[[nodiscard]] expected<FailedKind, StoreError> failed_message_kind(const std::optional<Bytes>& content,
                                                                   std::string_view local_id,
                                                                   std::string_view room);

// One failed message of the room, as the person sees it listed.
struct FailedPost {
  std::string local_id;
  std::string kind;  // the content's kind word; "post" for a row without content
  std::optional<std::string> target;
  std::string failed_reason;
  std::int64_t failed_at = 0;
  bool operator==(const FailedPost&) const = default;
};

// The room's failed messages, oldest failure first and by local id among
// equal times. One damaged content fails the whole list.
[[nodiscard]] expected<std::vector<FailedPost>, StoreError> failed_outbox_messages(const Store& store,
                                                                                   std::string_view room);

}  // namespace nolvane::core::outbox
