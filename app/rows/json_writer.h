// The compact JSON writer behind every screen row.
//
// A row writer appends one object to a string, keys in the order it calls
// them; each key method carries the row's rule for a missing value (always,
// null, left out, left out when empty, only when true), so a row's writer
// reads like its table. Texts are escaped as base/json.h writes them.
// Records are found by `append_json(std::string&, const Record&)` in the
// record's namespace; `to_json` and the list helpers call it.
// Plain data: any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::app::rows {

class JsonObject {
 public:
  // Writes "{"; close() writes "}".
  explicit JsonObject(std::string& out);

  // always
  JsonObject& text(std::string_view key, std::string_view value);
  JsonObject& integer(std::string_view key, std::uint64_t value);
  JsonObject& time(std::string_view key, std::int64_t value);
  // Not finite: null, as the rows want for every number.
  JsonObject& number(std::string_view key, double value);
  JsonObject& boolean(std::string_view key, bool value);
  JsonObject& null(std::string_view key);

  // null when absent
  JsonObject& text_or_null(std::string_view key, const std::optional<std::string>& value);
  JsonObject& integer_or_null(std::string_view key, const std::optional<std::uint64_t>& value);
  JsonObject& time_or_null(std::string_view key, const std::optional<std::int64_t>& value);
  JsonObject& number_or_null(std::string_view key, const std::optional<double>& value);
  JsonObject& boolean_or_null(std::string_view key, const std::optional<bool>& value);

  // left out when absent
  JsonObject& text_if(std::string_view key, const std::optional<std::string>& value);
  JsonObject& integer_if(std::string_view key, const std::optional<std::uint64_t>& value);
  JsonObject& time_if(std::string_view key, const std::optional<std::int64_t>& value);
  JsonObject& number_if(std::string_view key, const std::optional<double>& value);
  JsonObject& boolean_if(std::string_view key, const std::optional<bool>& value);

  // only when true
  JsonObject& true_only(std::string_view key, bool value);

  // A list of records or texts, always written.
  template <typename T>
  JsonObject& list(std::string_view key, const std::vector<T>& items);
  // A list left out when empty.
  template <typename T>
  JsonObject& list_if_any(std::string_view key, const std::vector<T>& items) {
    return items.empty() ? *this : list(key, items);
  }
  // A nested record, always written.
  template <typename T>
  JsonObject& record(std::string_view key, const T& value);
  // A nested record, null when absent / left out when absent.
  template <typename T>
  JsonObject& record_or_null(std::string_view key, const std::optional<T>& value) {
    return value ? record(key, *value) : null(key);
  }
  template <typename T>
  JsonObject& record_if(std::string_view key, const std::optional<T>& value) {
    return value ? record(key, *value) : *this;
  }

  // Writes the key and its colon; the caller appends the value to out().
  std::string& key(std::string_view key);
  std::string& out() { return out_; }

  void close();

 private:
  std::string& out_;
  bool first_ = true;
};

// A text as a JSON string; lets lists of texts use the same helpers.
void append_json(std::string& out, std::string_view text);
inline void append_json(std::string& out, const std::string& text) {
  append_json(out, std::string_view(text));
}

// A JSON array of records in the given order.
template <typename T>
void append_json_list(std::string& out, const std::vector<T>& items) {
  out.push_back('[');
  bool first = true;
  for (const T& item : items) {
    if (!first) out.push_back(',');
    first = false;
    append_json(out, item);
  }
  out.push_back(']');
}

template <typename T>
std::string to_json(const T& value) {
  std::string out;
  append_json(out, value);
  return out;
}

template <typename T>
std::string to_json(const std::vector<T>& items) {
  std::string out;
  append_json_list(out, items);
  return out;
}

template <typename T>
JsonObject& JsonObject::list(std::string_view k, const std::vector<T>& items) {
  append_json_list(key(k), items);
  return *this;
}

template <typename T>
JsonObject& JsonObject::record(std::string_view k, const T& value) {
  append_json(key(k), value);
  return *this;
}

}  // namespace nolvane::app::rows
