// Answers of the relay to WebSocket requests, and the readers that take typed
// values out of answer payloads and notices. Each reader fails with its own
// fixed sentence naming the member, which is how a malformed answer shows up
// to a person. Pure functions on JSON values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// {"t":"re","id":n,"ok":…} or {"t":"re","id":n,"err":"…",…}. A member of the
// wrong JSON type reads as absent; reading never fails.
struct Answer {
  std::uint64_t id = 0;                // 0 unless a whole number without fraction or exponent
  json::Value ok;                      // null when absent
  std::optional<std::string> err;      // present: the relay refused
  std::optional<std::string> refused;  // the relay's machine word for a refusal
  std::optional<std::string> room_epoch;
  std::optional<std::string> room_group;
  std::optional<std::int64_t> retry_after;

  static Answer parse(json::Value value);

  bool succeeded() const { return !err.has_value(); }
  // The `ok` payload when the answer is a success, else Refused with `err`.
  [[nodiscard]] expected<json::Value, NetError> ok_payload() const&;
  [[nodiscard]] expected<json::Value, NetError> ok_payload() &&;

  bool operator==(const Answer&) const = default;
};

// Unexpected {text}: the relay sent something this side cannot read.
unexpected<NetError> unexpected_answer(std::string text);
// The member `name` of an object; nullptr when it is absent or `object` is no object.
const json::Value* answer_member(const json::Value& object, std::string_view name);

// "an answer has no text {name}" unless the member is a string.
[[nodiscard]] expected<std::string, NetError> answer_text(const json::Value& object, std::string_view name);
// A whole number 0 to 2^64-1 written without fraction or exponent, else
// "an answer has no whole number {name}".
[[nodiscard]] expected<std::uint64_t, NetError> answer_whole_number(const json::Value& object,
                                                                    std::string_view name);
// As answer_whole_number and below 2^32, else "an answer's {name} is too large: {n}".
[[nodiscard]] expected<std::uint32_t, NetError> answer_small_number(const json::Value& object,
                                                                    std::string_view name);
// Absent or null: none. A whole number in signed 64 bits: the value. Other
// numbers: "an answer's {name} is not a whole number"; other values:
// "an answer's {name} is not a number".
[[nodiscard]] expected<std::optional<std::int64_t>, NetError> answer_number(const json::Value& object,
                                                                            std::string_view name);
// A string of standard base64: "an answer has no text {name}" or
// "the {name} in an answer is not base64".
[[nodiscard]] expected<Bytes, NetError> answer_base64(const json::Value& object, std::string_view name);
// 32 bytes of hex (either case), else "the history's {name} is not 64 hex characters".
[[nodiscard]] expected<Bytes, NetError> answer_history_hash(const json::Value& object, std::string_view name);
// 32 bytes of hex, else FileInvalid "the file's {name} is not 64 hex characters".
[[nodiscard]] expected<Bytes, NetError> answer_file_hash(std::string_view text, std::string_view name);

// An epoch as the relay writes it in text: an optional "+", then decimal
// digits that fit 64 bits. Anything else is no epoch.
std::optional<std::uint64_t> answer_epoch(std::string_view text);

}  // namespace nolvane::core::net
