/*
 * Turns a broken field rule into one refusal made of the caller's label and a reason. Where the
 * rule belongs to another module, that module's error text becomes the reason, so its own prefix
 * stays inside the message.
 */
#include "core/answering/fields.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/unicode.h"
#include "core/records/message.h"
#include "proto/identity.h"

namespace nolvane::core::answering {
store::StoreError refuse_field(std::string_view label, std::string_view reason) {
  return store::StoreError::refused(fmt::format("{} is not valid: {}", label, reason));
}

unexpected<store::StoreError> refused(std::string_view label, std::string_view reason) {
  return unexpected(refuse_field(label, reason));
}

FieldResult check_plain_id(std::string_view label, std::string_view text) {
  // Length is tested first and in bytes, so an empty or 65-byte text gets the length reason,
  // whatever it holds.
  if (text.empty() || text.size() > 64) return refused(label, "must be 1 to 64 characters");
  if (!proto::is_plain_id(text))
    return refused(label,
                   "may only hold letters, digits, '.', '-' and '_', and must start with a letter or digit");
  return {};
}

FieldResult check_id_field(std::string_view label, std::string_view text) {
  auto checked = records::check_id_text(label, text);
  if (!checked) return refused(label, checked.error().message());
  return {};
}

FieldResult check_agent_field(std::string_view label, std::string_view text) {
  // The size test goes first and short-circuits the scan; "0123456789AB" has the right length but
  // fails on 'A'.
  const bool hex = text.size() == 12 && std::all_of(text.begin(), text.end(), [](char c) {
                     return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                   });
  if (!hex) return refused(label, "must be exactly 12 lowercase hex characters");
  return {};
}

FieldResult check_message_value(std::string_view label, std::string_view text) {
  // The room rule takes no label, so its text says "name" whichever field is checked.
  auto checked = records::check_room_name(text);
  if (!checked) return refused(label, checked.error().message());
  return {};
}

FieldResult check_text_field(std::string_view label, std::string_view text, std::size_t max_chars) {
  if (text.empty()) return refused(label, "must not be empty");
  // Counts characters, so a three-byte euro sign uses up one of `max_chars`.
  if (char_count(text) > max_chars)
    return refused(label, fmt::format("must be at most {} characters", max_chars));
  return {};
}

}  // namespace nolvane::core::answering
