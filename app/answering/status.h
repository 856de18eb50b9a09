// What became of an answer request, as the screens show it, the record a
// sent draft returns, and two small operations of the draft keeper: the
// draft-ready notification and whether a post made here from a draft failed
// to get through. None of these fails: store reads fall back as told.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/notify/notifications.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/answering/records.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::answering {

using core::answering::RequestAnswer;

// What the relay says became of a request.
struct RelayRequestState {
  enum class Kind { waiting, expired, taken, run_failed, answered };
  Kind kind = Kind::waiting;
  std::string computer;                 // taken, run_failed, answered
  std::optional<RequestAnswer> answer;  // answered
};

struct AnswerRequestStatus {
  std::string state;  // "waiting", "expired", "taken", "failed" or "answered"
  std::string words;
  std::string request;
  std::optional<std::string> draft;
  std::optional<std::string> posted;
  std::optional<std::string> failed;    // scrubbed
  std::optional<std::string> computer;  // device_label of the computer
  bool operator==(const AnswerRequestStatus&) const = default;
};

// Members in that order, absent ones left out.
json::Value answer_request_status_value(const AnswerRequestStatus& status);

// (state word, words), filled with the agent name, then the computer's label
// or the failure text as the relay gave it.
std::pair<std::string, std::string> answer_status_words(std::string_view agent_name,
                                                        const RelayRequestState& state);

// "{} could not answer: {}", the words of a failed answer.
std::string could_not_answer_words(std::string_view agent_name, std::string_view cause);

AnswerRequestStatus answer_request_status_from_relay(std::string_view request, std::string_view agent_name,
                                                     const RelayRequestState& state);

// How a draft finished on this computer, as its link row says.
enum class DraftFinish { unknown, without_post, with_post };
// From post_of_draft: no row unknown, a row with a post with_post, a row
// without one without_post; a failed read "what became of the draft could
// not be read: {}".
expected<DraftFinish, std::string> draft_finish(const core::store::Store& store, std::string_view draft);

// A draft's words once this computer knows how it finished: "{}'s draft was
// sent" or "{}'s draft was discarded"; otherwise unchanged.
AnswerRequestStatus draft_outcome_words(AnswerRequestStatus status, std::string_view agent_name,
                                        DraftFinish finish);

struct SendDraftOutcome {
  std::string outcome;
  std::vector<std::string> warnings;  // an empty list when there are none
  bool operator==(const SendDraftOutcome&) const = default;
};
json::Value send_draft_outcome_value(const SendDraftOutcome& outcome);

// The draft-ready notification: the agent's name ("your agent" when it has no
// live record, cannot be read or the store is closed) and the room's name
// ("this room" likewise). `store` is null while the device's store is closed.
Notification notify_new_draft(const core::store::Store* store, const core::answering::Draft& draft);

// Whether this computer's post made from the draft did not get through:
// false without an own post (or when that cannot be read); else false only
// while it waits or once sent.
bool draft_post_not_delivered(const core::store::Store& store, std::string_view draft);

}  // namespace nolvane::app::answering
