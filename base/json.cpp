#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace nolvane::json {

Value::Value(Array a) : data_(std::move(a)) {}
Value::Value(Object o) : data_(std::move(o)) {}

bool Value::is_number() const {
  Kind k = kind();
  return k == Kind::unsigned_int || k == Kind::negative_int || k == Kind::floating;
}

std::optional<bool> Value::if_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::if_unsigned() const {
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&data_)) return *u;
  return std::nullopt;
}

std::optional<std::int64_t> Value::if_int64() const {
  if (const std::int64_t* i = std::get_if<std::int64_t>(&data_)) return *i;
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&data_)) {
    if (*u <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

std::optional<double> Value::if_double() const {
  if (const double* d = std::get_if<double>(&data_)) return *d;
  if (const std::int64_t* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  if (const std::uint64_t* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  return std::nullopt;
}

const std::string* Value::if_string() const { return std::get_if<std::string>(&data_); }
const Array* Value::if_array() const { return std::get_if<Array>(&data_); }
const Object* Value::if_object() const { return std::get_if<Object>(&data_); }
Array* Value::if_array() { return std::get_if<Array>(&data_); }
Object* Value::if_object() { return std::get_if<Object>(&data_); }

const Value* Value::find(std::string_view key) const {
  const Object* o = if_object();
  if (!o) return nullptr;
  for (const Member& m : *o) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::set(std::string_view key, Value value) {
  if (is_null()) data_ = Object{};
  Object& o = std::get<Object>(data_);  // a broken caller throws here
  for (Member& m : o) {
    if (m.key == key) {
      m.value = std::move(value);
      return m.value;
    }
  }
  o.push_back(Member{std::string(key), std::move(value)});
  return o.back().value;
}

Value& Value::push(Value value) {
  if (is_null()) data_ = Array{};
  Array& a = std::get<Array>(data_);
  a.push_back(std::move(value));
  return a.back();
}

bool operator==(const Value& a, const Value& b) { return a.data_ == b.data_; }

// ---- writing ----

void append_quoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\r':
        esc = "\\r";
        break;
      default:
        if (c >= 0x20) continue;
    }
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out.append(esc);
    } else {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(text.substr(run));
  out.push_back('"');
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

std::string format_double(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  // Shortest digits that read back exactly, laid out like the usual
  // JSON writers: plain decimals between 1e-5 and 1e16, exponent outside.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(kk - length), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

class Writer {
 public:
  Writer(KeyOrder order, bool pretty) : order_(order), pretty_(pretty) {}

  void value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::null:
        out_ += "null";
        break;
      case Value::Kind::boolean:
        out_ += *v.if_bool() ? "true" : "false";
        break;
      case Value::Kind::unsigned_int:
        out_ += std::to_string(*v.if_unsigned());
        break;
      case Value::Kind::negative_int:
        out_ += std::to_string(*v.if_int64());
        break;
      case Value::Kind::floating: {
        double d = *v.if_double();
        out_ += std::isfinite(d) ? format_double(d) : "null";
        break;
      }
      case Value::Kind::string:
        append_quoted(out_, *v.if_string());
        break;
      case Value::Kind::array:
        array(*v.if_array());
        break;
      case Value::Kind::object:
        object(*v.if_object());
        break;
    }
  }

  std::string take() { return std::move(out_); }

 private:
  void newline() {
    if (!pretty_) return;
    out_.push_back('\n');
    out_.append(2 * depth_, ' ');
  }

  void array(const Array& a) {
    if (a.empty()) {
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    ++depth_;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (i) out_.push_back(',');
      newline();
      value(a[i]);
    }
    --depth_;
    newline();
    out_.push_back(']');
  }

  void object(const Object& o) {
    if (o.empty()) {
      out_ += "{}";
      return;
    }
    std::vector<const Member*> members;
    members.reserve(o.size());
    for (const Member& m : o) members.push_back(&m);
    if (order_ == KeyOrder::sorted) {
      std::stable_sort(members.begin(), members.end(),
                       [](const Member* a, const Member* b) { return a->key < b->key; });
    }
    out_.push_back('{');
    ++depth_;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out_.push_back(',');
      newline();
      append_quoted(out_, members[i]->key);
      out_ += pretty_ ? ": " : ":";
      value(members[i]->value);
    }
    --depth_;
    newline();
    out_.push_back('}');
  }

  KeyOrder order_;
  bool pretty_;
  std::size_t depth_ = 0;
  std::string out_;
};

}  // namespace

std::string write(const Value& value, KeyOrder order) {
  Writer w(order, false);
  w.value(value);
  return w.take();
}

std::string write_pretty(const Value& value, KeyOrder order) {
  Writer w(order, true);
  w.value(value);
  std::string out = w.take();
  out.push_back('\n');
  return out;
}

}  // namespace nolvane::json
