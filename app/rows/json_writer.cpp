/*
 * Appends one JSON object piece by piece to a string the caller owns, with no tree in between.
 * Each member goes through key(), which settles the comma, writes the quoted key and hands back
 * the output, so the value lands right after the colon. The optional variants only choose between
 * a plain method, null() and writing nothing. The text is a whole object only once close() has
 * run; no destructor does it.
 */
#include "app/rows/json_writer.h"

#include <cmath>

#include "base/json.h"

namespace nolvane::app::rows {

JsonObject::JsonObject(std::string& out) : out_(out) { out_.push_back('{'); }

// A member that is left out never gets here, so it leaves no stray comma: an absent "a" followed
// by "c" = 7 gives {"c":7}.
std::string& JsonObject::key(std::string_view k) {
  if (!first_) out_.push_back(',');
  first_ = false;
  json::append_quoted(out_, k);
  out_.push_back(':');
  return out_;
}

void JsonObject::close() { out_.push_back('}'); }

// `value` must not view the output string itself, because key() grows that string before the value
// is read.
JsonObject& JsonObject::text(std::string_view k, std::string_view value) {
  json::append_quoted(key(k), value);
  return *this;
}

JsonObject& JsonObject::integer(std::string_view k, std::uint64_t value) {
  key(k) += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::time(std::string_view k, std::int64_t value) {
  key(k) += std::to_string(value);
  return *this;
}

JsonObject& JsonObject::number(std::string_view k, double value) {
  // JSON has no spelling for infinity or NaN, so both become null.
  key(k) += std::isfinite(value) ? json::format_double(value) : "null";
  return *this;
}

JsonObject& JsonObject::boolean(std::string_view k, bool value) {
  key(k) += value ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::null(std::string_view k) {
  key(k) += "null";
  return *this;
}

JsonObject& JsonObject::text_or_null(std::string_view k, const std::optional<std::string>& value) {
  return value ? text(k, *value) : null(k);
}
JsonObject& JsonObject::integer_or_null(std::string_view k, const std::optional<std::uint64_t>& value) {
  return value ? integer(k, *value) : null(k);
}
JsonObject& JsonObject::time_or_null(std::string_view k, const std::optional<std::int64_t>& value) {
  return value ? time(k, *value) : null(k);
}
JsonObject& JsonObject::number_or_null(std::string_view k, const std::optional<double>& value) {
  return value ? number(k, *value) : null(k);
}
JsonObject& JsonObject::boolean_or_null(std::string_view k, const std::optional<bool>& value) {
  return value ? boolean(k, *value) : null(k);
}

JsonObject& JsonObject::text_if(std::string_view k, const std::optional<std::string>& value) {
  return value ? text(k, *value) : *this;
}
JsonObject& JsonObject::integer_if(std::string_view k, const std::optional<std::uint64_t>& value) {
  return value ? integer(k, *value) : *this;
}
JsonObject& JsonObject::time_if(std::string_view k, const std::optional<std::int64_t>& value) {
  return value ? time(k, *value) : *this;
}
JsonObject& JsonObject::number_if(std::string_view k, const std::optional<double>& value) {
  return value ? number(k, *value) : *this;
}
JsonObject& JsonObject::boolean_if(std::string_view k, const std::optional<bool>& value) {
  return value ? boolean(k, *value) : *this;
}

// False leaves the key out, so a reader has to take a missing key as false.
JsonObject& JsonObject::true_only(std::string_view k, bool value) { return value ? boolean(k, true) : *this; }

void append_json(std::string& out, std::string_view text) { json::append_quoted(out, text); }

}  // namespace nolvane::app::rows
