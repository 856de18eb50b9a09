// The relay requests of the answering side: claiming answer work for this
// computer's agents, posting an agent's answer as the agent itself, and
// keeping an answer draft on the relay for the owner's review.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

inline constexpr std::size_t kMaxSealedDraftBytes = 262'144;

// A claimed request that opened and passed its checks.
struct ClaimedRequest {
  std::string request;
  std::string agent;
  answering::AnswerRequest body;
};
// The relay handed over a request that cannot be run (its body is no
// base64, not this account's person data, no AnswerRequest, or refused by
// the claim checks): it is answered with `text` rather than claimed again.
struct UnusableClaim {
  std::string request;
  std::string text;
};
struct NoWork {};
using ClaimOutcome = std::variant<NoWork, ClaimedRequest, UnusableClaim>;

// Sends "claim" with {claimId, timeLimitSecs}. Fails, before anything is
// sent, on a missing account key pair or a claim id that is no plain id;
// then on the relay's failure, a payload that is no object, or a request
// without a text id (which could not be answered). An absent or null
// request is NoWork. `now` for the claim checks is the client's clock.
[[nodiscard]] expected<ClaimOutcome, NetError> claim_work(RelayClient& client, std::string_view claim_id,
                                                          std::uint32_t time_limit_secs);

// Posts `text` in `room` as the client's identity (an agent's client): the
// room's rule on suspicious text, a new post with `reply_to` and without
// agent or review members, queued, then the room flushed and confirmed.
// Once queued, only the post's failed row fails it (Refused with the row's
// reason), so the queued post is never reported lost while it still waits.
// A store refusal before queueing comes back as a Store error of kind
// Refused. Gives the new message id.
[[nodiscard]] expected<std::string, NetError> post_answer(RelayClient& client, std::string_view room,
                                                          std::string_view text,
                                                          const std::optional<std::string>& reply_to);

// Checks the draft, seals it as person data, refuses more than 262,144
// sealed bytes before anything is sent ("the sealed draft is {} bytes; at
// most {} may travel"), then "putDraft" {draft, body}; the answer must hold
// a whole-number version, which is given back.
[[nodiscard]] expected<std::uint64_t, NetError> put_answer_draft(RelayClient& client,
                                                                 const answering::Draft& draft);

}  // namespace nolvane::core::net
