// The field rules the answering records' checks share, also called by other
// code with labels of its own. Every refusal is StoreError Refused with the
// text "{label} is not valid: {reason}".
#pragma once

#include <cstddef>
#include <string_view>

#include "base/expected.h"
#include "core/store/store_error.h"

namespace nolvane::core::answering {

using FieldResult = expected<void, store::StoreError>;

// "{label} is not valid: {reason}".
[[nodiscard]] store::StoreError refuse_field(std::string_view label, std::string_view reason);
// The same as a failed result.
[[nodiscard]] unexpected<store::StoreError> refused(std::string_view label, std::string_view reason);

// 1 to 64 bytes, the first an ASCII letter or digit, each an ASCII letter,
// digit, ".", "-" or "_".
[[nodiscard]] FieldResult check_plain_id(std::string_view label, std::string_view text);
// The message id rule: its own text after "invalid message: {label}: ".
[[nodiscard]] FieldResult check_id_field(std::string_view label, std::string_view text);
// Exactly 12 lower-case hex characters.
[[nodiscard]] FieldResult check_agent_field(std::string_view label, std::string_view text);
// The room name rule, its text after "invalid message: name: ".
[[nodiscard]] FieldResult check_message_value(std::string_view label, std::string_view text);
// 1 to `max_chars` characters (scalar values) of any kind.
[[nodiscard]] FieldResult check_text_field(std::string_view label, std::string_view text,
                                           std::size_t max_chars);

}  // namespace nolvane::core::answering
