// The rows of this device's outbox and Welcome queue that need no MLS step:
// what waits to be sent, the delivery word of an own post, the Welcomes to
// hand over, and the removal of a failed post. Sealing, re-sealing and the
// relay's answers live in core/outbox, which runs its MLS step and these
// rows in one transaction.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// One outbox row that is neither accepted nor failed, as stored.
struct WaitingOutboxRow {
  std::string local_id;
  bool is_change = false;
  Bytes bytes;
  std::optional<Bytes> welcome;
  std::optional<std::string> content;  // the content's JSON text; none for a change or an old post row
  std::int64_t created_at = 0;
  std::optional<std::int64_t> waiting_until;
  bool operator==(const WaitingOutboxRow&) const = default;
};

// The room's waiting rows in the order they were queued, whatever the clock
// said then; held rows are listed, accepted and failed ones never. Contents are given as
// stored; reading them is the caller's step.
[[nodiscard]] expected<std::vector<WaitingOutboxRow>, StoreError> waiting_outbox_rows(const Store& store,
                                                                                      std::string_view room);

// A file of a waiting post that the relay has not taken yet. Its sealed copy
// is kept under `ref`, a ref of this device's own that the post's content
// names until the relay gives the file one (outbox::record_file_upload).
struct OutboxUpload {
  std::string local_id;
  std::string room;
  std::string ref;
  std::int64_t sealed_size = 0;
  std::string sealed_sha256;  // hex
  bool operator==(const OutboxUpload&) const = default;
};

[[nodiscard]] expected<void, StoreError> add_outbox_upload(Store& store, const OutboxUpload& upload);
// The post's files still to upload, in the order they were added.
[[nodiscard]] expected<std::vector<OutboxUpload>, StoreError> outbox_uploads(const Store& store,
                                                                             std::string_view local_id);
// The room and own ref of every kept copy still to upload: the copy is the
// only one, so thinning and the folder sweep leave it.
[[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, StoreError> awaited_upload_refs(
    const Store& store);
// The rooms with a waiting post whose files are still to upload.
[[nodiscard]] expected<std::vector<std::string>, StoreError> rooms_awaiting_uploads(const Store& store);
[[nodiscard]] expected<void, StoreError> remove_outbox_uploads(Store& store, std::string_view local_id);
// The upload rows of a post that never reached the outbox (the program ended
// between the two commits): run when the store opens. Their copies are then
// named by nothing, and the folder sweep takes them.
[[nodiscard]] expected<void, StoreError> forget_unqueued_uploads(Store& store);

// The mark "sent, answer not seen" of a waiting row. It is set before the
// row's send and cleared by the answer (outbox::record_post_answer), and it
// outlives the process: a send whose answer was lost, or cut off by a
// restart, may have been placed, so the room is read before anything is
// sent again (the read settles a placed row by its bytes).
[[nodiscard]] expected<void, StoreError> mark_sent_unanswered(Store& store, std::string_view local_id);

// The room's rows marked sent without a seen answer, by local id.
[[nodiscard]] expected<std::vector<std::string>, StoreError> sent_unanswered(const Store& store,
                                                                             std::string_view room);

// Clears the mark of every row of the room.
[[nodiscard]] expected<void, StoreError> clear_sent_unanswered(Store& store, std::string_view room);

// The delivery word of a message; none when no message has this id.
[[nodiscard]] expected<std::optional<Delivery>, StoreError> message_delivery(const Store& store,
                                                                             std::string_view id);
// The same word as stored, for a caller that names a word it does not know.
[[nodiscard]] expected<std::optional<std::string>, StoreError> message_delivery_word(const Store& store,
                                                                                     std::string_view id);

struct QueuedWelcome {
  std::int64_t id = 0;
  std::string room;
  std::int64_t seq = 0;
  std::string to_identity;
  Bytes bytes;
  bool operator==(const QueuedWelcome&) const = default;
};

// Every queued Welcome of every room, in queue order.
[[nodiscard]] expected<std::vector<QueuedWelcome>, StoreError> queued_welcomes(const Store& store);

// Deletes one queued Welcome. The caller has just listed it, so a missing
// row is Invalid "no Welcome waits with id {}; nothing was deleted".
[[nodiscard]] expected<void, StoreError> delete_welcome(Store& store, std::int64_t id);

// What the checks of an own failed post are for: the words of their refusals.
enum class FailedPostUse { Remove, SendAgain };

// The checks that `id` is a post of this device in `room` whose delivery is
// "failed", each Refused with its own text: no own identity, no such message
// in the room (a deleted one counts as none), another author (a reviewed
// answer of an agent of this device's person counts as own), another
// delivery word.
[[nodiscard]] expected<void, StoreError> check_own_failed_post(const Store& store, std::string_view room,
                                                               std::string_view id, FailedPostUse use);

// Removes a failed own post: its outbox row, seen marks and draft links go,
// and the message becomes a deletion mark moved to the end
// (delete_message_content), which a later snapshot carries, so a restore
// does not bring the post back (transaction). Refuses, changing nothing, as
// check_own_failed_post.
[[nodiscard]] expected<void, StoreError> remove_failed_post(Store& store, std::string_view room,
                                                            std::string_view id);

}  // namespace nolvane::core::store
