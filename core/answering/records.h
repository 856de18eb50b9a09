// The answering records that travel between a person's own computers as
// person data: answer requests, the answers to them (request_answer.h's
// RequestAnswer) and drafts held for the owner's review; their strict
// readers, writers and the checks every reader runs before acting on one.
//
// Readers refuse members not listed, repeated, missing or of the wrong JSON
// type; only the object form is read. Checks return nothing or a StoreError
// Refused; the first failing step decides the text. Pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "base/json_read.h"
#include "core/agent/records.h"
#include "core/answering/request_answer.h"
#include "core/store/store_error.h"

namespace nolvane::core::answering {

using agent::DraftFile;

inline constexpr std::size_t kMaxPickedMessages = 50;
inline constexpr std::size_t kMaxDraftChars = 100'000;
inline constexpr std::size_t kMaxDraftFiles = 32;
inline constexpr std::size_t kMaxDraftFileChars = 32'768;
inline constexpr std::size_t kMaxDraftWarnings = 32;
inline constexpr std::size_t kMaxWarningChars = 1000;
inline constexpr std::int64_t kClaimMaxAgeMs = 600'000;
inline constexpr std::int64_t kClaimMaxAheadMs = 120'000;

struct AnswerRequest {
  std::string kind;  // "answer"
  std::string request;
  std::string agent;
  std::string room;
  std::vector<std::string> messages;
  std::string mode;   // "review" or "own"
  std::string start;  // "click", "mention" or "every"
  std::string from;   // the asking device's id
  std::int64_t at = 0;
  bool operator==(const AnswerRequest&) const = default;

  static constexpr std::string_view json_name = "AnswerRequest";
  static constexpr auto json_fields() {
    return std::tuple{json::required("kind", &AnswerRequest::kind),
                      json::required("request", &AnswerRequest::request),
                      json::required("agent", &AnswerRequest::agent),
                      json::required("room", &AnswerRequest::room),
                      json::required("messages", &AnswerRequest::messages),
                      json::required("mode", &AnswerRequest::mode),
                      json::required("start", &AnswerRequest::start),
                      json::required("from", &AnswerRequest::from),
                      json::required("at", &AnswerRequest::at)};
  }
};

struct Draft {
  std::string id;
  std::string agent;
  std::string room;
  std::string text;
  std::vector<DraftFile> files;
  std::vector<std::string> warnings;
  std::optional<std::string> reply_to;
  std::optional<std::string> model;
  std::optional<std::string> computer;
  std::string why;  // "review", "suspicious" or "held: " and a reason
  std::int64_t at = 0;
  bool operator==(const Draft&) const = default;

  static constexpr std::string_view json_name = "Draft";
  static constexpr auto json_fields() {
    return std::tuple{json::required("id", &Draft::id),
                      json::required("agent", &Draft::agent),
                      json::required("room", &Draft::room),
                      json::required("text", &Draft::text),
                      json::optional("files", &Draft::files),
                      json::optional("warnings", &Draft::warnings),
                      json::optional("replyTo", &Draft::reply_to),
                      json::optional("model", &Draft::model),
                      json::optional("computer", &Draft::computer),
                      json::required("why", &Draft::why),
                      json::required("at", &Draft::at)};
  }
};

// ---- readers: the reader's own message on refusal ----

[[nodiscard]] expected<AnswerRequest, std::string> read_answer_request(const json::Value& value);
// Tried as draft, posted, noReply, failed: an object holding that one member
// and nothing else; none matching gives "data did not match any variant of
// untagged enum RequestAnswer".
[[nodiscard]] expected<RequestAnswer, std::string> read_request_answer(const json::Value& value);
[[nodiscard]] expected<Draft, std::string> read_draft(const json::Value& value);
// The kept draft body (draft_text's form).
[[nodiscard]] expected<Draft, std::string> read_draft_text(std::string_view text);

// ---- writers ----

// All nine members; sealing sorts them.
json::Value answer_request_value(const AnswerRequest& request);
// All eleven members, absent optionals as null.
json::Value draft_value(const Draft& draft);
// Compact, members in table order, absent optionals as null: the kept body.
std::string draft_text(const Draft& draft);

// ---- checks ----

[[nodiscard]] expected<void, store::StoreError> check_answer_request(const AnswerRequest& request);
// The request check, then the claimed ids against the body's, then its time:
// inside [now - 10 min, now + 2 min], both ends included.
[[nodiscard]] expected<void, store::StoreError> check_claimed_request(std::string_view claimed_request,
                                                                      std::string_view claimed_agent,
                                                                      const AnswerRequest& request,
                                                                      std::int64_t now_ms);
[[nodiscard]] expected<void, store::StoreError> check_draft(const Draft& draft);
[[nodiscard]] expected<void, store::StoreError> check_draft_why(std::string_view why);

}  // namespace nolvane::core::answering
