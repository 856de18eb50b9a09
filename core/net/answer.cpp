/*
 * Turns parsed JSON into an Answer and takes single typed members out of payloads. Lookups by name
 * go through answer_member, so a value that is no object behaves like an object without the
 * member. Answer::parse leaves out what it cannot read, while the answer_ readers that return
 * expected give an error naming the member. Those readers build on each other: the small number on
 * the whole number, base64 on text.
 */
#include "core/net/answer.h"

#include <fmt/format.h>

#include <limits>

#include "base/encoding.h"

namespace nolvane::core::net {

namespace {

std::optional<std::string> string_member(const json::Value& object, std::string_view name) {
  const json::Value* v = answer_member(object, name);
  if (v == nullptr) return std::nullopt;
  if (const std::string* s = v->if_string()) return *s;
  return std::nullopt;
}

}  // namespace

const json::Value* answer_member(const json::Value& object, std::string_view name) {
  return object.if_object() ? object.find(name) : nullptr;
}

unexpected<NetError> unexpected_answer(std::string text) {
  return unexpected(NetError::unexpected(std::move(text)));
}

Answer Answer::parse(json::Value value) {
  Answer a;
  // An id such as "5" or 5.0 falls back to 0, which the client does not hand out as a request
  // number.
  if (const json::Value* id = answer_member(value, "id")) a.id = id->if_unsigned().value_or(0);
  if (json::Object* object = value.if_object()) {
    // Searched by hand because answer_member gives a const pointer, from which the payload could
    // only be copied, not moved.
    for (json::Member& m : *object) {
      if (m.key == "ok") {
        a.ok = std::move(m.value);
        break;
      }
    }
  }
  a.err = string_member(value, "err");
  a.refused = string_member(value, "refused");
  a.room_epoch = string_member(value, "roomEpoch");
  a.room_group = string_member(value, "roomGroup");
  // A fraction or a text leaves this empty; -3 is kept, as no range is checked here.
  if (const json::Value* retry = answer_member(value, "retryAfter")) a.retry_after = retry->if_int64();
  return a;
}

expected<json::Value, NetError> Answer::ok_payload() const& {
  // An err wins even when the answer also carries an ok.
  if (err) return unexpected(NetError::refused(*err));
  return ok;
}

expected<json::Value, NetError> Answer::ok_payload() && {
  if (err) return unexpected(NetError::refused(*err));
  // Leaves ok moved from, so the payload can be taken this way once.
  return std::move(ok);
}

expected<std::string, NetError> answer_text(const json::Value& object, std::string_view name) {
  if (auto s = string_member(object, name)) return std::move(*s);
  return unexpected(NetError::unexpected(fmt::format("an answer has no text {}", name)));
}

expected<std::uint64_t, NetError> answer_whole_number(const json::Value& object, std::string_view name) {
  if (const json::Value* v = answer_member(object, name)) {
    if (auto n = v->if_unsigned()) return *n;
  }
  return unexpected(NetError::unexpected(fmt::format("an answer has no whole number {}", name)));
}

expected<std::uint32_t, NetError> answer_small_number(const json::Value& object, std::string_view name) {
  // 1.5 already fails here as no whole number; the range test below sees whole values, of which
  // 4294967296 is the first refused.
  NV_TRY(const std::uint64_t n, answer_whole_number(object, name));
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return unexpected(NetError::unexpected(fmt::format("an answer's {} is too large: {}", name, n)));
  }
  return static_cast<std::uint32_t>(n);
}

expected<std::optional<std::int64_t>, NetError> answer_number(const json::Value& object,
                                                              std::string_view name) {
  const json::Value* v = answer_member(object, name);
  if (v == nullptr || v->is_null()) return std::optional<std::int64_t>();
  // Tested before the conversion so that a text and a number like 1.5 get different sentences.
  if (!v->is_number()) {
    return unexpected(NetError::unexpected(fmt::format("an answer's {} is not a number", name)));
  }
  if (auto n = v->if_int64()) return std::optional<std::int64_t>(*n);
  return unexpected(NetError::unexpected(fmt::format("an answer's {} is not a whole number", name)));
}

expected<Bytes, NetError> answer_base64(const json::Value& object, std::string_view name) {
  NV_TRY(const std::string text, answer_text(object, name));
  if (auto bytes = base64_decode(text)) return std::move(*bytes);
  return unexpected(NetError::unexpected(fmt::format("the {} in an answer is not base64", name)));
}

expected<Bytes, NetError> answer_history_hash(const json::Value& object, std::string_view name) {
  if (auto text = string_member(object, name)) {
    // 64 hex characters decode to 32 bytes; 62 give 31 and fail with the same error as an absent
    // member.
    if (auto bytes = hex_decode(*text); bytes && bytes->size() == 32) return std::move(*bytes);
  }
  return unexpected(NetError::unexpected(fmt::format("the history's {} is not 64 hex characters", name)));
}

expected<Bytes, NetError> answer_file_hash(std::string_view text, std::string_view name) {
  if (auto bytes = hex_decode(text); bytes && bytes->size() == 32) return std::move(*bytes);
  return unexpected(NetError::file_invalid(fmt::format("the file's {} is not 64 hex characters", name)));
}

std::optional<std::uint64_t> answer_epoch(std::string_view text) {
  // Takes off one plus; in "++7" the second one fails the digit test.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. With n at
    // 1844674407370955161 a last digit 5 passes and gives 2^64-1, while a 6 lowers the bound to
    // 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  return n;
}

}  // namespace nolvane::core::net
