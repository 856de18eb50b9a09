/*
 * Turns JSON into requests, answers and drafts, writes requests and drafts back, and checks their
 * values in a separate step. Reading settles only shape: which members are there and of what type.
 * A record that reads well can therefore still fail its check, and callers need both, read first
 * and check second. Requests and drafts share one strict reader driven by each type's json_fields
 * table, while answers are matched by their single member. Checks stop at the first failure, so
 * the order of the steps decides which text the caller sees.
 */
#include "core/answering/records.h"

#include <fmt/format.h>

#include <set>

#include "base/unicode.h"
#include "core/answering/fields.h"
#include "core/records/message.h"

namespace nolvane::core::answering {
namespace {

using store::StoreError;
using Checked = expected<void, StoreError>;

// The shape checks the generic reader leaves out: an object, every member
// listed and none twice. The generic reader then reads types and presence.
template <typename T>
expected<T, std::string> read_strict(const json::Value& value) {
  // Only the top-level members are compared with the table here; the objects inside `files` are
  // left to json::from_value.
  const std::string expected_text = "struct " + std::string(T::json_name);
  const json::Object* members = value.if_object();
  if (members == nullptr) return unexpected(json::invalid_type(json::describe(value), expected_text));
  static constexpr auto fields = T::json_fields();
  // Holds views of keys that belong to `value`, which stays alive for the whole call.
  std::set<std::string_view> seen;
  for (const json::Member& member : *members) {
    bool listed = false;
    // Runs over the table at compile-time width; once `listed` is true the `||` skips the
    // remaining name comparisons.
    std::apply([&](const auto&... f) { ((listed = listed || f.name == member.key), ...); }, fields);
    if (!listed) {
      // Built only on refusal, in table order, giving "`kind`, `request`, ..." for a request.
      std::string names;
      std::apply(
          [&](const auto&... f) {
            ((names += (names.empty() ? "`" : ", `") + std::string(f.name) + "`"), ...);
          },
          fields);
      return unexpected(fmt::format("unknown field `{}`, expected one of {}", member.key, names));
    }
    // insert reports false for a key already in the set. An unlisted key has returned above, so it
    // is called unknown even when it is repeated.
    if (!seen.insert(member.key).second) return unexpected(fmt::format("duplicate field `{}`", member.key));
  }
  // Comes last, so an unknown member is reported before a missing or mistyped one.
  return json::from_value<T>(value);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Zero is refused too, so a record whose `at` kept its default does not pass.
Checked check_positive_at(std::string_view label, std::int64_t at) {
  if (at <= 0) return refused(label, "must be a positive time in milliseconds");
  return {};
}

}  // namespace

expected<AnswerRequest, std::string> read_answer_request(const json::Value& value) {
  return read_strict<AnswerRequest>(value);
}

// Exactly one member is required, so {"draft":"d1","posted":"m1"} matches nothing. A wrong type,
// such as {"draft":5}, falls through to the same general text as a value that is not an object.
expected<RequestAnswer, std::string> read_request_answer(const json::Value& value) {
  const json::Object* members = value.if_object();
  if (members != nullptr && members->size() == 1) {
    const json::Member& only = members->front();
    const std::string* text = only.value.if_string();
    if (only.key == "draft" && text) return RequestAnswer{RequestAnswer::Draft{*text}};
    if (only.key == "posted" && text) return RequestAnswer{RequestAnswer::Posted{*text}};
    if (only.key == "noReply") {
      // Tests that a boolean is present, not that it is true: {"noReply":false} reads here and is
      // refused later by check_request_answer.
      if (auto flag = only.value.if_bool()) return RequestAnswer{RequestAnswer::NoReply{*flag}};
    }
    if (only.key == "failed" && text) return RequestAnswer{RequestAnswer::Failed{*text}};
  }
  return unexpected(std::string("data did not match any variant of untagged enum RequestAnswer"));
}

expected<Draft, std::string> read_draft(const json::Value& value) { return read_strict<Draft>(value); }

expected<Draft, std::string> read_draft_text(std::string_view text) {
  // Repeated keys are refused during the parse, so that error comes back before read_strict runs.
  auto value = json::parse(text, json::DuplicateKeys::refuse);
  if (!value) return unexpected(std::move(value.error()));
  return read_draft(*value);
}

json::Value answer_request_value(const AnswerRequest& request) { return json::to_value(request); }

json::Value draft_value(const Draft& draft) { return json::to_value(draft); }

// The result reads back through read_draft_text, which takes null for the absent optionals.
std::string draft_text(const Draft& draft) { return json::write(draft_value(draft)); }

Checked check_answer_request(const AnswerRequest& r) {
  if (r.kind != "answer") return refused("the request's kind", "must be \"answer\"");
  NV_TRY_VOID(check_plain_id("the request's request", r.request));
  NV_TRY_VOID(check_agent_field("the request's agent", r.agent));
  NV_TRY_VOID(check_message_value("the request's room", r.room));
  if (r.messages.empty()) return refused("the request's messages", "must name at least one message");
  // Both count limits come before the loop, so at most 50 ids are checked. Repeated ids are not
  // refused.
  if (r.messages.size() > kMaxPickedMessages)
    return refused("the request's messages", fmt::format("select at most {} messages", kMaxPickedMessages));
  for (std::size_t i = 0; i < r.messages.size(); ++i)
    NV_TRY_VOID(check_id_field(fmt::format("messages[{}]", i), r.messages[i]));
  if (r.mode != "review" && r.mode != "own")
    return refused("the request's mode", "must be \"review\" or \"own\"");
  if (r.start != "click" && r.start != "mention" && r.start != "every")
    return refused("the request's start", "must be \"click\", \"mention\" or \"every\"");
  NV_TRY_VOID(check_plain_id("the request's from", r.from));
  return check_positive_at("the request's at", r.at);
}

Checked check_claimed_request(std::string_view claimed_request, std::string_view claimed_agent,
                              const AnswerRequest& request, std::int64_t now_ms) {
  // Must come first: it makes sure `at` is positive, which the age subtraction below relies on,
  // and it lets a bad body win over a mismatched id.
  NV_TRY_VOID(check_answer_request(request));
  if (claimed_request != request.request) {
    return refused("the claimed request's request",
                   fmt::format("names {} but its body says {}", claimed_request, request.request));
  }
  if (claimed_agent != request.agent) {
    return refused("the claimed request's agent",
                   fmt::format("names {} but its body says {}", claimed_agent, request.agent));
  }
  // `at` is positive, so only `now` can push these past the 64-bit range.
  if (request.at < now_ms && now_ms - request.at > kClaimMaxAgeMs)
    return refused("the claimed request", "is older than 10 minutes; it is not run");
  // The comparison in front keeps the difference positive. An `at` of now + 120,000 passes, now +
  // 120,001 is refused, and an `at` equal to now skips both time tests.
  if (request.at > now_ms && request.at - now_ms > kClaimMaxAheadMs)
    return refused("the claimed request", "is more than 2 minutes ahead of this computer's clock");
  return {};
}

Checked check_draft_why(std::string_view why) {
  // The trailing space is part of the prefix, so "held:x" is refused.
  constexpr std::string_view held = "held: ";
  if (why == "review" || why == "suspicious") return {};
  if (why.starts_with(held)) {
    // Counts the reason alone: "held: " leaves 0 characters and is refused, while 1,000 characters
    // after the prefix still pass.
    const std::size_t chars = char_count(why.substr(held.size()));
    if (chars >= 1 && chars <= kMaxWarningChars) return {};
  }
  return refused("the draft's why", "must be \"review\", \"suspicious\" or \"held: <reason>\"");
}

Checked check_draft(const Draft& d) {
  NV_TRY_VOID(check_plain_id("the draft's id", d.id));
  NV_TRY_VOID(check_agent_field("the draft's agent", d.agent));
  NV_TRY_VOID(check_message_value("the draft's room", d.room));
  if (char_count(d.text) > kMaxDraftChars)
    return refused("the draft's text", fmt::format("must be at most {} characters", kMaxDraftChars));
  // Blank text is allowed as long as a file comes with it.
  if (is_blank(d.text) && d.files.empty()) return refused("the draft", "needs text or at least one file");
  if (d.files.size() > kMaxDraftFiles)
    return refused("the draft's files", fmt::format("at most {} files are allowed", kMaxDraftFiles));
  for (std::size_t i = 0; i < d.files.size(); ++i) {
    // The indexed label goes into the file name rule's own text, so the outer label can stay
    // general and the message still tells which file failed.
    if (auto name = records::check_file_name(fmt::format("files[{}].name", i), d.files[i].name); !name)
      return refused("a draft file's name", name.error().message());
    NV_TRY_VOID(check_text_field(fmt::format("files[{}].text", i), d.files[i].text, kMaxDraftFileChars));
  }
  if (d.warnings.size() > kMaxDraftWarnings)
    return refused("the draft's warnings", fmt::format("at most {} warnings are allowed", kMaxDraftWarnings));
  for (std::size_t i = 0; i < d.warnings.size(); ++i)
    NV_TRY_VOID(check_text_field(fmt::format("warnings[{}]", i), d.warnings[i], kMaxWarningChars));
  // Uses the message id rule, which refuses a dot, unlike the plain id rule used for `computer`.
  if (d.reply_to) NV_TRY_VOID(check_id_field("the draft's replyTo", *d.reply_to));
  // An absent model is skipped, but a present one must hold 1 to 100 characters, so an empty
  // string is refused.
  if (d.model) NV_TRY_VOID(check_text_field("the draft's model", *d.model, 100));
  if (d.computer) NV_TRY_VOID(check_plain_id("the draft's computer", *d.computer));
  NV_TRY_VOID(check_draft_why(d.why));
  return check_positive_at("the draft's at", d.at);
}

}  // namespace nolvane::core::answering
