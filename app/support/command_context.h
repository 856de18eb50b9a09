// What the dispatcher hands a command body: its arguments, checked against
// the manifest, and the shape of its answer. The dispatcher itself
// (app/shell/dispatch.h) is the shell's; bodies and the work below them need
// only this.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/support/app_handle.h"
#include "base/expected.h"
#include "base/json.h"

namespace nolvane::app {

// The answer of a command that arrives or was still queued when the app quits.
inline constexpr std::string_view kQuitting = "nolvane is quitting";
// The answer of a post made behind one of the page's that was not taken.
inline constexpr std::string_view kEarlierPostNotSent = "an earlier message in this room was not sent";

// Arguments after the manifest check: each accessor serves a key of the
// command's manifest with the type it lists, so it cannot fail.
class CommandArgs {
 public:
  explicit CommandArgs(const json::Value& object) : object_(object) {}

  const std::string& string(std::string_view key) const;
  // None when missing or null.
  std::optional<std::string> optional_string(std::string_view key) const;
  std::uint32_t integer(std::string_view key) const;
  std::optional<std::uint32_t> optional_integer(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  // Any listed key as it came; null when missing.
  const json::Value& value(std::string_view key) const;

 private:
  const json::Value& object_;
};

// A command's answer: a JSON value, or the JSON text of one as the body wrote
// it. A long list goes on as the text its row writers wrote: read back into a
// value only to be written again for the window, it cost more than reading
// its rows from the store.
class Reply {
 public:
  // Out of line: GCC 12 takes an inlined move of a null value for a read of
  // uninitialised storage.
  Reply(json::Value&& value);
  Reply(const json::Value& value);
  template <typename T>
    requires(std::is_constructible_v<json::Value, T> && !std::is_same_v<std::remove_cvref_t<T>, json::Value>)
  Reply(T&& value) : Reply(json::Value(std::forward<T>(value))) {}
  // `text` is one JSON value as the compact writers write it; text that is
  // not UTF-8 is a broken rule (std::logic_error).
  static Reply written(std::string text);

  // The answer's JSON text.
  std::string text() const&;
  std::string text() &&;
  // The value; written text is read on first use (tests look inside).
  const json::Value& value() const;
  const json::Value& operator*() const { return value(); }
  const json::Value* operator->() const { return &value(); }
  operator const json::Value&() const { return value(); }
  // The value's readers, so that an answer reads like the value it holds.
  json::Value::Kind kind() const { return value().kind(); }
  bool is_null() const { return value().is_null(); }
  std::optional<bool> if_bool() const { return value().if_bool(); }
  std::optional<std::uint64_t> if_unsigned() const { return value().if_unsigned(); }
  std::optional<std::int64_t> if_int64() const { return value().if_int64(); }
  const std::string* if_string() const { return value().if_string(); }
  const json::Array* if_array() const { return value().if_array(); }
  const json::Object* if_object() const { return value().if_object(); }
  const json::Value* find(std::string_view key) const { return value().find(key); }

  friend bool operator==(const Reply& a, const Reply& b) { return a.value() == b.value(); }
  friend bool operator==(const Reply& a, const json::Value& b) { return a.value() == b; }

 private:
  Reply() = default;
  // Null until read when the answer is written text.
  mutable json::Value value_;
  std::optional<std::string> text_;
  mutable bool read_ = false;
};

using CommandResult = expected<Reply, std::string>;
using CommandBody = std::function<CommandResult(AppHandle&, const CommandArgs&)>;

}  // namespace nolvane::app
