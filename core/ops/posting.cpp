/*
 * Turns a text into a queued outbox row, and turns the relay's answer to a sealed message into the
 * outcome the outbox works with. Queueing goes through the suspicion check, a new message id and
 * the enqueue, in that order. prepare_post adds a flush and then looks for its id among the room's
 * failed rows. On the sending side, send_room_entry hands the same sealed bytes to the request and
 * to read_send_answer, which holds them against the group and epoch the relay names.
 */
#include "core/ops/posting.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/checks/message_checks.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/outbox/apply_entries.h"
#include "core/records/ids.h"
#include "core/store/roles.h"
#include "mls/group.h"

namespace nolvane::core::net {
namespace {

// Either hint alone is enough, and a hint that is absent or can't be read counts for nothing, so
// the refusal word then decides. With a message sealed at epoch 4, a relay epoch of 5 gives true,
// while 4 or 3 gives false.
bool room_is_ahead(const Answer& answer, BytesView bytes) {
  if (answer.room_group) {
    const std::optional<Bytes> relay_group = hex_decode(*answer.room_group);
    const std::optional<Bytes> own_group = outbox::mls_message_group_id(bytes);
    // An empty relay group is left out of the comparison: it would differ from any non-empty group
    // id and turn the refusal into Behind.
    if (relay_group && !relay_group->empty() && own_group && *own_group != *relay_group) return true;
  }
  if (answer.room_epoch) {
    const std::optional<std::uint64_t> relay_epoch = answer_epoch(*answer.room_epoch);
    auto own_epoch = mls::message_epoch(bytes);
    if (relay_epoch && own_epoch && *relay_epoch > *own_epoch) return true;
  }
  return false;
}

}  // namespace

expected<outbox::SendOutcome, NetError> read_send_answer(const Answer& answer, BytesView bytes) {
  if (!answer.refused) {
    NV_TRY(json::Value payload, answer.ok_payload());
    // A negative seq already fails here, so just the upper bound is left to check below.
    NV_TRY(std::uint64_t seq, answer_whole_number(payload, "seq"));
    // The store keeps places as signed 64-bit numbers.
    if (seq > static_cast<std::uint64_t>(INT64_MAX)) {
      return unexpected(NetError::unexpected(fmt::format("an answer's seq is too large: {}", seq)));
    }
    // The bound above keeps this cast exact: 9223372036854775807 passes, one more is an error.
    return outbox::outcome::Accepted{static_cast<std::int64_t>(seq)};
  }
  // The room's state comes before the word: a post refused for its limit in
  // an older epoch must be sealed again before it is worth waiting for.
  if (room_is_ahead(answer, bytes)) return outbox::outcome::Behind{};
  // The branch for answers without a word has returned, so `refused` holds a value from here on.
  if (*answer.refused == "posting limit") {
    if (!answer.retry_after) {
      return unexpected(
          NetError::unexpected("the room refused a post with \"posting limit\" but sent no retryAfter"));
    }
    // The outbox therefore gets a wait of 1 or more with PostingLimit, not zero or a negative
    // number.
    if (*answer.retry_after < 1) {
      return unexpected(NetError::unexpected(fmt::format(
          "the room refused a post with \"posting limit\" and a retryAfter of {}", *answer.retry_after)));
    }
    return outbox::outcome::PostingLimit{*answer.retry_after};
  }
  // There is no list of known words: one that is new to this code also ends up here, unchanged.
  return outbox::outcome::Rejected{*answer.refused};
}

// Optional keys are left out instead of being sent as an empty list or a false mark.
json::Value send_request_body(std::string_view room, BytesView bytes, const std::vector<std::string>& files,
                              bool room_change) {
  json::Value body;
  body.set("room", room);
  body.set("bytes", base64_encode(bytes));
  if (!files.empty()) {
    json::Value refs = json::Array{};
    for (const std::string& ref : files) refs.push(ref);
    body.set("files", std::move(refs));
  }
  if (room_change) body.set("change", "room");
  return body;
}

expected<outbox::SendOutcome, NetError> send_room_entry(RelayClient& client, std::string_view room,
                                                        BytesView bytes,
                                                        const std::vector<std::string>& files,
                                                        bool room_change) {
  // A failed request returns its NetError here and yields no SendOutcome at all.
  NV_TRY(Answer answer, client.request("send", send_request_body(room, bytes, files, room_change)));
  return read_send_answer(answer, bytes);
}

expected<void, store::StoreError> check_suspicious_text(const store::Store& store, std::string_view room,
                                                        std::string_view text) {
  // Comes before the store is read, so an empty text passes even when the roles can't be read.
  if (text.empty()) return {};
  NV_TRY(auto roles, store::room_roles(store, room));
  // A private chat keeps no such rule, as the entry application reads it.
  if (!roles || roles->is_private() || !roles->suspicious_off) return {};
  // Reasons keep the order of the findings, and two findings of one kind name that reason twice.
  const auto findings = checks::check_message_text(text);
  if (findings.empty()) return {};
  std::string reasons;
  for (const checks::SuspicionSpan& finding : findings) {
    if (!reasons.empty()) reasons += "; ";
    reasons += checks::suspicion_text(finding.kind);
  }
  return unexpected(
      store::StoreError::refused("this room does not allow messages that look suspicious: " + reasons));
}

expected<std::string, NetError> queue_post(RelayClient& client, std::string_view room, std::string_view text,
                                           const std::vector<records::MentionIn>& mentions) {
  NV_TRY(store::Store * store, store_of(client, "posting"));
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  return queue_post_in(*store, room, text, mentions, now);
}

// The check runs before the id is made and the row written, so a refused text leaves nothing in
// the outbox.
expected<std::string, NetError> queue_post_in(store::Store& store, std::string_view room,
                                              std::string_view text,
                                              const std::vector<records::MentionIn>& mentions,
                                              std::int64_t now) {
  if (auto checked = check_suspicious_text(store, room, text); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  // Made here and returned, because prepare_post later finds the row by this id.
  std::string id = records::new_message_id();
  if (auto queued = outbox::enqueue_post(store, room, id, text, mentions, now); !queued) {
    return unexpected(NetError::store(std::move(queued.error())));
  }
  return id;
}

expected<std::string, NetError> prepare_post(RelayClient& client, std::string_view room,
                                             std::string_view text,
                                             const std::vector<records::MentionIn>& mentions) {
  NV_TRY(std::string id, queue_post(client, room, text, mentions));
  NV_TRY(store::Store * store, store_of(client, "posting"));
  // Whatever the flush met, the row now says what became of the post.
  (void)flush_and_confirm_room(client, room);
  auto failed = outbox::failed_outbox_messages(*store, room);
  if (!failed) return unexpected(NetError::store(std::move(failed.error())));
  // The list covers the whole room, so an older failed post must not fail this one; the id tells
  // them apart.
  for (const outbox::FailedPost& post : *failed) {
    if (post.local_id == id) return unexpected(NetError::refused(post.failed_reason));
  }
  return id;
}

}  // namespace nolvane::core::net
