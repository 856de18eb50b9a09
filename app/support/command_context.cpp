/*
 * Reads a command's arguments by key and holds its answer either as a JSON value or as text
 * already written. Text goes out unchanged through text() and is parsed only if value() or one of
 * the readers built on it is called.
 */
#include "app/support/command_context.h"

#include <stdexcept>

#include "base/unicode.h"

namespace nolvane::app {
namespace {

// Must outlive every call, since CommandArgs::value returns a reference to it for a missing key.
const json::Value kNull;

}  // namespace

Reply::Reply(json::Value&& value) : value_(std::move(value)) {}

Reply::Reply(const json::Value& value) : value_(value) {}

Reply Reply::written(std::string text) {
  // Only the encoding is checked here; text that is not valid JSON is noticed first when value()
  // parses it.
  if (!is_valid_utf8(text)) throw std::logic_error("a command wrote an answer that is not UTF-8");
  Reply reply;
  reply.text_ = std::move(text);
  return reply;
}

std::string Reply::text() const& { return text_ ? *text_ : json::write(value_); }

std::string Reply::text() && { return text_ ? std::move(*text_) : json::write(value_); }

const json::Value& Reply::value() const {
  // The parsed value is kept, so later calls return the same object without parsing again.
  if (text_ && !read_) {
    auto read = json::parse(*text_);
    if (!read) throw std::logic_error("a command wrote invalid JSON: " + read.error());
    value_ = std::move(*read);
    read_ = true;
  }
  return value_;
}

// Dereferenced unchecked: a missing key or another type would give a null pointer, so the manifest
// check must come first.
const std::string& CommandArgs::string(std::string_view key) const { return *value(key).if_string(); }

std::optional<std::string> CommandArgs::optional_string(std::string_view key) const {
  const std::string* s = value(key).if_string();
  return s ? std::optional<std::string>(*s) : std::nullopt;
}

std::uint32_t CommandArgs::integer(std::string_view key) const {
  return static_cast<std::uint32_t>(*value(key).if_unsigned());
}

std::optional<std::uint32_t> CommandArgs::optional_integer(std::string_view key) const {
  auto n = value(key).if_unsigned();
  return n ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(*n)) : std::nullopt;
}

bool CommandArgs::boolean(std::string_view key) const { return *value(key).if_bool(); }

std::vector<std::string> CommandArgs::strings(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& item : *value(key).if_array()) out.push_back(*item.if_string());
  return out;
}

const json::Value& CommandArgs::value(std::string_view key) const {
  const json::Value* v = object_.find(key);
  return v ? *v : kNull;
}

}  // namespace nolvane::app
