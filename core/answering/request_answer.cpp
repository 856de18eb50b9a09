/*
 * Turns an answer's outcome into a JSON object with one member, builds failure answers, and checks
 * an outcome field by field. Serializing and checking both try Draft, Posted and NoReply with
 * get_if and take Failed as what is left. A fifth alternative in the variant therefore has to be
 * added to both, or std::get throws there.
 */
#include "core/answering/request_answer.h"

#include <fmt/format.h>

#include "base/unicode.h"
#include "core/answering/fields.h"

namespace nolvane::core::answering {

json::Value RequestAnswer::serialize() const {
  json::Value out = json::Object{};
  if (const auto* draft = std::get_if<Draft>(&value)) {
    out.set("draft", draft->id);
  } else if (const auto* posted = std::get_if<Posted>(&value)) {
    out.set("posted", posted->id);
  } else if (const auto* none = std::get_if<NoReply>(&value)) {
    out.set("noReply", none->value);
  } else {
    out.set("failed", std::get<Failed>(value).text);
  }
  return out;
}

RequestAnswer RequestAnswer::failed(std::string_view text) {
  if (trim_white_space(text).empty()) return RequestAnswer{Failed{"the run answered nothing"}};
  return RequestAnswer{Failed{std::string(first_chars(text, kMaxFailedChars))}};
}

expected<void, store::StoreError> check_request_answer(const RequestAnswer& answer) {
  if (const auto* draft = std::get_if<RequestAnswer::Draft>(&answer.value)) {
    return check_plain_id("the answer's draft", draft->id);
  }
  if (const auto* posted = std::get_if<RequestAnswer::Posted>(&answer.value)) {
    return check_id_field("the answer's posted", posted->id);
  }
  if (const auto* none = std::get_if<RequestAnswer::NoReply>(&answer.value)) {
    if (!none->value) return unexpected(refuse_field("the answer's noReply", "must be true"));
    return {};
  }
  const std::string& text = std::get<RequestAnswer::Failed>(answer.value).text;
  if (trim_white_space(text).empty())
    return unexpected(refuse_field("the answer's failed", "must not be empty"));
  // Counted in characters, the unit first_chars cuts by, not in bytes: 500 two-byte letters are
  // 1000 bytes and still pass.
  if (char_count(text) > kMaxFailedChars) {
    return unexpected(
        refuse_field("the answer's failed", fmt::format("must be at most {} characters", kMaxFailedChars)));
  }
  return {};
}

}  // namespace nolvane::core::answering
