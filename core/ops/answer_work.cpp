/*
 * Claims a request for this computer, posts an agent's answer in a room and stores a sealed draft
 * on the relay. A claim has two layers of failure: until the request id is known the call itself
 * fails, and after that a bad body becomes an outcome that carries the id, so the caller can still
 * answer it. Posting goes through the store's outbox rather than straight to the relay, and the
 * outbox rows decide its result. Drafts are checked, sealed and measured before they are sent.
 */
#include "core/ops/answer_work.h"

#include <fmt/format.h>

#include <utility>

#include "base/encoding.h"
#include "core/answering/fields.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/posting.h"
#include "core/ops/room_step.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/store/identity.h"

namespace nolvane::core::net {
namespace {

// The claimed request's body, opened and checked; the text says why not.
expected<answering::AnswerRequest, std::string> open_claimed(const store::Store& store,
                                                             const json::Value& claimed,
                                                             std::string_view request, std::int64_t now) {
  // The agent is read from the clear part of the claim, next to the sealed body, so that the two
  // can be compared below. Failures are plain text because claim_work puts them into an
  // UnusableClaim.
  auto agent = answer_text(claimed, "agent");
  if (!agent) return unexpected(agent.error().to_string());
  auto body = answer_base64(claimed, "body");
  if (!body) return unexpected(body.error().to_string());
  auto opened = store::open_person_data(store, *body);
  if (!opened) return unexpected(opened.error().message());
  auto read = answering::read_answer_request(opened->data());
  if (!read) return unexpected("the claimed request does not fit the format: " + read.error());
  // Compares the clear id and agent with the body and tests its age against `now`. A claim for
  // 0a0b0c0d0e0f whose body says a1b2c3d4e5f6 is turned down here.
  if (auto checked = answering::check_claimed_request(request, *agent, *read, now); !checked) {
    return unexpected(checked.error().message());
  }
  return std::move(*read);
}

}  // namespace

expected<ClaimOutcome, NetError> claim_work(RelayClient& client, std::string_view claim_id,
                                            std::uint32_t time_limit_secs) {
  NV_TRY(store::Store * store, store_of(client, "claim"));
  // Without the key pair no claimed body could be opened, so the work is not taken from the relay
  // at all.
  if (auto key = store::account_key_pair(*store); !key)
    return unexpected(NetError::store(std::move(key.error())));
  if (auto checked = answering::check_plain_id("the claim id", claim_id); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  json::Value body;
  body.set("claimId", claim_id);
  body.set("timeLimitSecs", static_cast<std::uint64_t>(time_limit_secs));
  NV_TRY(Answer answered, client.request("claim", std::move(body)));
  NV_TRY(json::Value payload, std::move(answered).ok_payload());
  if (payload.if_object() == nullptr) return unexpected_answer("the claim answer is not an object");
  const json::Value* claimed = answer_member(payload, "request");
  if (claimed == nullptr || claimed->is_null()) return ClaimOutcome{NoWork{}};
  // Read before the body is opened: from here on a bad request can be given back under its id. A
  // clock failure still fails the whole call.
  NV_TRY(std::string request, answer_text(*claimed, "id"));
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  auto opened = open_claimed(*store, *claimed, request, now);
  if (!opened) return ClaimOutcome{UnusableClaim{std::move(request), std::move(opened.error())}};
  // Copied rather than moved, because the body moved into the same result must keep its own agent.
  std::string agent = opened->agent;
  return ClaimOutcome{ClaimedRequest{std::move(request), std::move(agent), std::move(*opened)}};
}

expected<std::string, NetError> post_answer(RelayClient& client, std::string_view room, std::string_view text,
                                            const std::optional<std::string>& reply_to) {
  NV_TRY(store::Store * store, store_of(client, "posting"));
  // Runs before anything is queued, so a refused text leaves no row behind.
  if (auto checked = check_suspicious_text(*store, room, text); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  // No agent or review member: the post is the agent's own.
  records::MessageContent::Post post;
  // The id is made here, before queueing, because it is the only link between this post and its
  // row in the failed list below.
  post.id = records::new_message_id();
  post.text = std::string(text);
  post.reply_to = reply_to;
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  if (auto queued = outbox::enqueue_message(*store, room, records::MessageContent{post}, now); !queued) {
    return unexpected(NetError::store(std::move(queued.error())));
  }
  // Whatever the flush met, the row now says what became of the post.
  (void)flush_and_confirm_room(client, room);
  auto failed = outbox::failed_outbox_messages(*store, room);
  if (!failed) return unexpected(NetError::store(std::move(failed.error())));
  // The list may hold older failures of the same room; only the row with this post's id counts.
  for (const outbox::FailedPost& row : *failed) {
    if (row.local_id == post.id) return unexpected(NetError::refused(row.failed_reason));
  }
  return post.id;
}

expected<std::uint64_t, NetError> put_answer_draft(RelayClient& client, const answering::Draft& draft) {
  NV_TRY(store::Store * store, store_of(client, "putDraft"));
  if (auto key = store::account_key_pair(*store); !key)
    return unexpected(NetError::store(std::move(key.error())));
  if (auto checked = answering::check_draft(draft); !checked) {
    return unexpected(NetError::store(std::move(checked.error())));
  }
  auto sealed = store::seal_person_data(*store, answering::draft_value(draft));
  if (!sealed) return unexpected(NetError::store(std::move(sealed.error())));
  // Exactly 262,144 sealed bytes still pass. As in send_answer_request, the size is taken before
  // base64.
  if (sealed->size() > kMaxSealedDraftBytes) {
    return unexpected(NetError::store(store::StoreError::refused(fmt::format(
        "the sealed draft is {} bytes; at most {} may travel", sealed->size(), kMaxSealedDraftBytes))));
  }
  json::Value body;
  body.set("draft", draft.id);
  body.set("body", base64_encode(*sealed));
  NV_TRY(Answer answered, client.request("putDraft", std::move(body)));
  NV_TRY(json::Value payload, std::move(answered).ok_payload());
  return answer_whole_number(payload, "version");
}

}  // namespace nolvane::core::net
