// The texts of the record readers' refusals, shared by the text and the
// value reader.
#include "base/json_read.h"

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"

namespace nolvane::json {

namespace {

// A text as it is shown inside a refusal: quoted, with controls escaped.
std::string debug_quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Going through unsigned char keeps bytes from 0x80 up out of the control test below, where a
  // signed char would be negative and count as less than 0x20. UTF-8 sequences therefore pass
  // through byte for byte.
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 16) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          out += '}';
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace

std::string describe(const Number& n) {
  switch (n.kind) {
    case Value::Kind::unsigned_int:
      return "integer `" + std::to_string(n.u) + "`";
    case Value::Kind::negative_int:
      return "integer `" + std::to_string(n.i) + "`";
    // Number holds one of three kinds, so what is left here is floating.
    default:
      return "floating point `" + format_double(n.d) + "`";
  }
}

// Each accessor is dereferenced only under its own kind, so a new kind needs its own case here.
// Arrays and objects give just a word, which keeps the refusal short however large they are.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::null:
      return "null";
    case Value::Kind::boolean:
      return *v.if_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_int:
      return "integer `" + std::to_string(*v.if_unsigned()) + "`";
    case Value::Kind::negative_int:
      return "integer `" + std::to_string(*v.if_int64()) + "`";
    case Value::Kind::floating:
      return "floating point `" + format_double(*v.if_double()) + "`";
    case Value::Kind::string:
      return "string " + debug_quote(*v.if_string());
    case Value::Kind::array:
      return "sequence";
    case Value::Kind::object:
      return "map";
  }
  // Reached only if kind() returns something outside the cases above.
  return "value";
}

std::string invalid_type(std::string_view met, std::string_view expected) {
  return "invalid type: " + std::string(met) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view met, std::string_view expected) {
  return "invalid value: " + std::string(met) + ", expected " + std::string(expected);
}

// Phrases the list by its length: one word gives "expected `a`", two give "expected `a` or `b`",
// three give "expected one of `a`, `b`, `c`". The words keep the order they were declared in.
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words) {
  std::string out = "unknown variant `" + std::string(word) + "`, expected ";
  if (words.empty()) return out + "there are no variants";
  if (words.size() == 1) return out + "`" + std::string(words[0]) + "`";
  if (words.size() == 2) return out + "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
  out += "one of ";
  for (std::size_t k = 0; k < words.size(); ++k) {
    if (k) out += ", ";
    out += "`" + std::string(words[k]) + "`";
  }
  return out;
}

namespace detail {

// Becomes the expected part of invalid_length when an array form ends before a required field. The
// number counts all declared fields, optional ones too, so it can be larger than the least length
// that would have been read.
std::string record_length_text(std::string_view name, std::size_t fields) {
  return "struct " + std::string(name) + " with " + std::to_string(fields) +
         (fields == 1 ? " element" : " elements");
}
std::string missing_field(std::string_view key) { return "missing field `" + std::string(key) + "`"; }
std::string duplicate_field(std::string_view key) { return "duplicate field `" + std::string(key) + "`"; }
std::string invalid_length(std::size_t count, std::string_view expected) {
  return "invalid length " + std::to_string(count) + ", expected " + std::string(expected);
}

}  // namespace detail

}  // namespace nolvane::json
