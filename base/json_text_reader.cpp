// The reader of JSON text: the pull reader behind read_text and parse, which
// checks the syntax of what it passes over and places each fault at its line
// and column.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/json_script.h"
#include "base/unicode.h"

namespace nolvane::json {

namespace {

// Walks a JSON text with one cursor that only looks ahead by a byte and decides from that byte
// what comes next. A caller opens a list or object, asks for the next element or key before
// reading each value, and closes it with the matching end call; a single value can also be read
// whole as a tree or passed over unread. The cursor, the remaining depth, the stack of open
// containers and the pending colon are shared by these steps, so their order matters. The
// functions at the end read a complete text into a tree and refuse anything but whitespace after
// it.
constexpr int kDepthLimit = 128;

// Takes an int so that the -1 peek and next give at the end of the text can be passed straight in;
// it is no digit, which ends digit loops there.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The byte a backslash and `letter` stand for; nothing for `u` and for what is no escape.
std::optional<char> one_letter_escape(int letter) {
  switch (letter) {
    case '"':
    case '\\':
    case '/':
      return static_cast<char>(letter);
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return std::nullopt;
  }
}

// Faults inside a list or an object, by its opening bracket.
const char* eof_inside(char open) {
  return open == '[' ? "EOF while parsing a list" : "EOF while parsing an object";
}
const char* comma_expected(char open) { return open == '[' ? "expected `,` or `]`" : "expected `,` or `}`"; }

// Reads JSON text front to back. Faults are placed at the byte where they
// were found, as line (from 1) and column (bytes into the line); faults of
// a value that did not fit its record are placed just after that value.
class TextReader final : public Reader {
 public:
  TextReader(std::string_view text, DuplicateKeys duplicates, bool lone_surrogates_replaced = false)
      : s_(text), duplicates_(duplicates), lone_surrogates_replaced_(lone_surrogates_replaced) {}

  // The text is first checked for a pending colon, so the same call serves list elements, member
  // values and the top level. A value of another kind becomes a type fault that names what was
  // met.
  Read<std::string> string(std::string_view expected) override {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == '"') {
      eat();
      return parse_str();
    }
    return unexpected(not_a(c, expected));
  }

  Read<bool> boolean(std::string_view expected) override {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == 't' || c == 'f') {
      NV_TRY_VOID(literal(c));
      return c == 't';
    }
    return unexpected(not_a(c, expected));
  }

  Read<Number> number(std::string_view expected) override {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == '-' || is_digit(c)) return read_number(c);
    return unexpected(not_a(c, expected));
  }

  // On false the value itself is still unread and another read may follow. A pending colon has
  // been consumed by then, and its flag cleared, so that read does not look for the colon again.
  Read<bool> take_null() override {
    NV_TRY_VOID(value_start());
    if (ws() != 'n') return false;
    NV_TRY_VOID(literal('n'));
    return true;
  }

  // Builds the tree by recursion, one call per nested value. Opening a container spends a level of
  // depth_, which bounds the recursion on deeply nested text.
  Read<Value> any() override {
    NV_TRY_VOID(value_start());
    int c = ws();
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        NV_TRY_VOID(literal(c));
        return c == 'n' ? Value() : Value(c == 't');
      }
      case '"': {
        eat();
        NV_TRY(std::string s, parse_str());
        return Value(std::move(s));
      }
      case '[': {
        NV_TRY_VOID(open('['));
        Array out;
        for (;;) {
          auto more = next_element();
          // The list is already open here, so a fault goes through close_on_error, which leaves it
          // as it is if it has a place and gives it one otherwise.
          if (!more) return unexpected(close_on_error(']', std::move(more).error()));
          if (!*more) break;
          auto v = any();
          if (!v) return unexpected(close_on_error(']', std::move(v).error()));
          out.push_back(std::move(*v));
        }
        NV_TRY_VOID(end_array());
        return Value(std::move(out));
      }
      case '{': {
        NV_TRY_VOID(open('{'));
        Object out;
        // Keys already met, so that a large object is not searched member by member.
        std::unordered_map<std::string, std::size_t> index;
        for (;;) {
          auto key = next_key();
          if (!key) return unexpected(close_on_error('}', std::move(key).error()));
          if (!*key) break;
          // The iterator stays usable across the recursive any() below, because a nested object
          // fills its own index and this one is not changed until the value is back.
          auto found = index.find(**key);
          // Refused before the value is read, while the colon is still pending: in {"a":1,"a":2}
          // the fault lands at column 10, right after the second key.
          if (found != index.end() && duplicates_ == DuplicateKeys::refuse) {
            return unexpected(close_on_error('}', ReadError{detail::duplicate_field(**key)}));
          }
          auto v = any();
          if (!v) return unexpected(close_on_error('}', std::move(v).error()));
          if (found != index.end()) {
            // The later value takes the place of the first one, so {"a":1,"b":2,"a":3} gives a=3
            // followed by b=2.
            out[found->second].value = std::move(*v);
          } else {
            // The key is copied into the index before the next line moves it into the member; in
            // the other order the index would hold a moved-from string. The position stored is the
            // one that push_back is about to fill.
            index.emplace(**key, out.size());
            out.push_back(Member{std::move(**key), std::move(*v)});
          }
        }
        NV_TRY_VOID(end_object());
        return Value(std::move(out));
      }
      default:
        if (c == '-' || is_digit(c)) {
          NV_TRY(Number n, read_number(c));
          return to_value(n);
        }
        return unexpected(no_value(c));
    }
  }

  // Passes over one value of any depth, checking its syntax only.
  Read<void> skip() override {
    NV_TRY_VOID(value_start());
    // Opening brackets of the outer containers, innermost last. The container whose element is
    // being read is held in `enclosing` and pushed only when another one opens inside it.
    std::string stack;
    std::optional<char> enclosing;
    for (;;) {
      int c = ws();
      std::optional<char> frame;
      switch (c) {
        case 'n':
        case 't':
        case 'f':
          NV_TRY_VOID(literal(c));
          break;
        case '-':
          eat();
          NV_TRY_VOID(skip_integer());
          break;
        case '"':
          eat();
          NV_TRY_VOID(skip_str());
          break;
        case '[':
        case '{':
          // In [[1],2] the second bracket pushes the first, so that closing the inner list finds
          // the outer one on the stack and goes on with its comma.
          if (enclosing) stack.push_back(*enclosing);
          enclosing.reset();
          eat();
          frame = static_cast<char>(c);
          break;
        default:
          if (is_digit(c)) {
            NV_TRY_VOID(skip_integer());
            break;
          }
          return unexpected(no_value(c));
      }
      bool accept_comma;
      char f;
      if (frame) {
        // Nothing has been read in a container just opened, so a comma is not accepted but an
        // immediate closing bracket is.
        accept_comma = false;
        f = *frame;
      } else if (enclosing) {
        accept_comma = true;
        f = *enclosing;
        enclosing.reset();
      } else if (!stack.empty()) {
        accept_comma = true;
        f = stack.back();
        stack.pop_back();
      } else {
        // No container is around the scalar just passed over, so it was the whole value.
        return {};
      }
      // Closes as many containers as end here, one per turn, and leaves at a comma or at the first
      // element of a container just opened. With ]] the second turn takes the outer list from the
      // stack.
      for (;;) {
        int d = ws();
        if (d == ',' && accept_comma) {
          eat();
          break;
        }
        if ((d == ']' && f == '[') || (d == '}' && f == '{')) {
          eat();
          if (stack.empty()) return {};
          f = stack.back();
          stack.pop_back();
          accept_comma = true;
          continue;
        }
        if (d < 0) return unexpected(peek_error(eof_inside(f)));
        if (accept_comma) return unexpected(peek_error(comma_expected(f)));
        // Only a container just opened gets here: its first element is next. A wrong byte, such as
        // the brace in [}, is reported by the key check below or by the next turn of the outer
        // loop.
        break;
      }
      // Before a member's value come its key and colon; once both are passed, the outer loop
      // treats the value like a list element.
      if (f == '{') {
        int d = ws();
        if (d == '"') {
          eat();
        } else if (d < 0) {
          return unexpected(peek_error("EOF while parsing an object"));
        } else {
          return unexpected(peek_error("key must be a string"));
        }
        NV_TRY_VOID(skip_str());
        NV_TRY_VOID(colon());
      }
      enclosing = f;
    }
  }

  // Accepts a word either as a plain string or as an object with that word as its only key and
  // null as its value, so "up" and {"up": null} give the same index into `words`.
  Read<std::size_t> word(std::span<const std::string_view> words) override {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == '"') {
      eat();
      return variant(words);
    }
    if (c == '{') {
      // The object form takes a level of depth like any container, but is read in full here and so
      // gets no entry in first_. The level is given back after the null.
      NV_TRY_VOID(check_depth());
      eat();
      int k = ws();
      if (k != '"') {
        if (k < 0) return unexpected(peek_error("EOF while parsing a value"));
        return unexpected(peek_invalid_type("variant identifier"));
      }
      eat();
      NV_TRY(std::size_t index, variant(words));
      NV_TRY_VOID(colon());
      int v = ws();
      if (v == 'n') {
        NV_TRY_VOID(literal(v));
      } else if (v < 0) {
        return unexpected(peek_error("EOF while parsing a value"));
      } else {
        return unexpected(peek_invalid_type("unit"));
      }
      ++depth_;
      int e = ws();
      if (e == '}') {
        eat();
        return index;
      }
      if (e < 0) return unexpected(error("EOF while parsing an object"));
      return unexpected(error("expected value"));
    }
    return unexpected(no_value(c));
  }

  // The shape returned tells the caller how to go on: next_key and end_object for an object,
  // next_element and end_array for an array.
  Read<Shape> begin_struct(std::string_view expected) override {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == '{' || c == '[') {
      NV_TRY_VOID(open(static_cast<char>(c)));
      return c == '{' ? Shape::object : Shape::array;
    }
    return unexpected(not_a(c, expected));
  }

  Read<void> begin_array(std::string_view expected) override { return begin('[', expected); }
  Read<void> begin_object(std::string_view expected) override { return begin('{', expected); }

  // Gives an empty optional at the closing brace, which is left for end_object. The colon after a
  // key is only noted as pending, so the caller can judge the key first and have a fault placed
  // right behind it.
  Read<std::optional<std::string>> next_key() override {
    NV_TRY(bool more, next_in('{'));
    if (!more) return std::optional<std::string>();
    if (ws() != '"') return unexpected(peek_error("key must be a string"));
    eat();
    NV_TRY(std::string key, parse_str());
    colon_pending_ = true;
    return std::optional<std::string>(std::move(key));
  }

  Read<bool> next_element() override { return next_in('['); }

  // The level is given back before the brace is checked, so depth_ and first_ are restored even
  // when this fails. A caller that stops before the last member gets a fault here, as the next
  // byte is then not the brace.
  Read<void> end_object() override {
    close();
    int c = ws();
    if (c == '}') {
      eat();
      return {};
    }
    if (c == ',') return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("trailing characters"));
  }

  Read<void> end_array() override {
    close();
    int c = ws();
    if (c == ']') {
      eat();
      return {};
    }
    if (c == ',') {
      eat();
      if (ws() == ']') return unexpected(peek_error("trailing comma"));
      return unexpected(peek_error("trailing characters"));
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing a list"));
    return unexpected(peek_error("trailing characters"));
  }

  // To be called once the outermost value is read: whitespace may follow it, but a second value,
  // as in 1 2, is a fault.
  Read<void> finish() override {
    if (ws() >= 0) return unexpected(peek_error("trailing characters"));
    return {};
  }

  // Gives a fault its position once only. One that already has a place passes through unchanged,
  // so outer containers can hand it on without adding a second position.
  ReadError place(ReadError e) override {
    if (!e.placed) {
      e.text += where(i_);
      e.placed = true;
    }
    return e;
  }

 private:
  // The cast to unsigned char keeps bytes from 0x80 up positive. Where char is signed, the byte
  // 0xFF would otherwise equal the -1 that marks the end of the text.
  int peek() const { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_]) : -1; }
  void eat() { ++i_; }
  int next() { return i_ < s_.size() ? static_cast<unsigned char>(s_[i_++]) : -1; }
  int ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    return peek();
  }

  // Counts lines from the start of the text, a cost paid only when a fault is made. In "[1 2]" the
  // 2 has index 3, and peek_error passes 4, giving column 4.
  std::string where(std::size_t index) const {
    // peek_error asks for one past the cursor, which at the end of the text would lie outside it.
    index = std::min(index, s_.size());
    std::size_t line_start = 0;
    std::size_t line = 1;
    for (std::size_t k = 0; k < index; ++k) {
      if (s_[k] == '\n') {
        ++line;
        line_start = k + 1;
      }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
  }
  // A fault in the byte just read.
  ReadError error(std::string text) const { return ReadError{std::move(text) + where(i_), true}; }
  // A fault in the byte about to be read.
  ReadError peek_error(std::string text) const { return ReadError{std::move(text) + where(i_ + 1), true}; }

  // Inside an object, the colon is read only when its value is.
  Read<void> value_start() {
    if (!colon_pending_) return {};
    colon_pending_ = false;
    return colon();
  }
  Read<void> colon() {
    int c = ws();
    if (c == ':') {
      eat();
      return {};
    }
    if (c < 0) return unexpected(peek_error("EOF while parsing an object"));
    return unexpected(peek_error("expected `:`"));
  }

  Read<void> check_depth() {
    // The count starts at kDepthLimit and the level that brings it to zero is refused, so 127
    // nested containers can be open and the 128th is a fault.
    if (--depth_ == 0) return unexpected(peek_error("recursion limit exceeded"));
    return {};
  }
  Read<void> open(char) {
    // Checked while the bracket is still unread, since peek_error points at the byte about to be
    // read.
    NV_TRY_VOID(check_depth());
    eat();
    first_.push_back(true);
    return {};
  }
  void close() {
    if (!first_.empty()) first_.pop_back();
    ++depth_;
  }
  Read<void> begin(char bracket, std::string_view expected) {
    NV_TRY_VOID(value_start());
    int c = ws();
    if (c == bracket) return open(bracket);
    return unexpected(not_a(c, expected));
  }
  // For a fault without a place, the end call is made for its effects: it gives the level back and
  // steps over the closing bracket if that is next, so the fault is placed behind the container.
  // Whatever the end call reports itself is dropped in favour of the first fault.
  ReadError close_on_error(char bracket, ReadError e) {
    if (!e.placed) {
      (void)(bracket == '}' ? end_object() : end_array());
    }
    return place(std::move(e));
  }

  Read<void> ident(std::string_view rest) {
    for (char want : rest) {
      // Only the letters of the word are matched. For "nulls" the s stays unread and is found by
      // whatever reads next, such as finish.
      int c = next();
      if (c < 0) return unexpected(error("EOF while parsing a value"));
      if (c != static_cast<unsigned char>(want)) return unexpected(error("expected ident"));
    }
    return {};
  }
  // null, true or false, whose first letter is next.
  Read<void> literal(int first) {
    eat();
    return ident(first == 'n' ? "ull" : first == 't' ? "rue" : "alse");
  }
  // A number whose first byte, '-' or a digit, is next.
  Read<Number> read_number(int first) {
    if (first == '-') eat();
    return parse_integer(first != '-');
  }

  // Past the comma before the next value of the innermost list or object, whose opening is `open`; false at
  // its end, which is left for end_array or end_object.
  Read<bool> next_in(char open) {
    const char close = open == '[' ? ']' : '}';
    int c = ws();
    if (c == close) return false;
    if (c == ',' && !first_.back()) {
      eat();
      c = ws();
    } else if (c >= 0) {
      if (!first_.back()) return unexpected(peek_error(comma_expected(open)));
      // A comma in front of the first element, as in [,1], also comes this way and is left unread,
      // so reading the value or the key then reports it.
      first_.back() = false;
    } else {
      return unexpected(peek_error(eof_inside(open)));
    }
    // A closing bracket straight after the opening one has returned above, so one met here follows
    // a comma, as in [1,].
    if (c == close) return unexpected(peek_error("trailing comma"));
    if (c < 0) return unexpected(peek_error("EOF while parsing a value"));
    return true;
  }

  // Where a value should start, `c` is the end of the text or no value.
  ReadError no_value(int c) const {
    return peek_error(c < 0 ? "EOF while parsing a value" : "expected value");
  }
  // Where a value of the kind `expected` should start, `c` is the end of the text or another kind.
  ReadError not_a(int c, std::string_view expected) {
    return c < 0 ? peek_error("EOF while parsing a value") : peek_invalid_type(expected);
  }

  // A value of the wrong kind: read it (containers are left in place) and
  // name it.
  ReadError peek_invalid_type(std::string_view expected) {
    std::string met;
    int c = peek();
    switch (c) {
      case 'n':
      case 't':
      case 'f': {
        auto ok = literal(c);
        if (!ok) return ok.error();
        met = c == 'n' ? "null" : c == 't' ? "boolean `true`" : "boolean `false`";
        break;
      }
      case '"': {
        eat();
        auto s = parse_str();
        if (!s) return s.error();
        met = describe(Value(std::move(*s)));
        break;
      }
      case '[':
        met = "sequence";
        break;
      case '{':
        met = "map";
        break;
      default: {
        if (c != '-' && !is_digit(c)) return peek_error("expected value");
        auto n = read_number(c);
        if (!n) return n.error();
        met = describe(*n);
      }
    }
    return error(invalid_type(met, expected));
  }

  Read<std::size_t> variant(std::span<const std::string_view> words) {
    NV_TRY(std::string w, parse_str());
    for (std::size_t k = 0; k < words.size(); ++k) {
      if (words[k] == w) return k;
    }
    return unexpected(error(unknown_variant(w, words)));
  }

  // After the opening quote.
  Read<std::string> parse_str() {
    std::string out;
    std::size_t start = i_;
    for (;;) {
      if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        // Checked once over the finished string, so a bad byte is reported at the closing quote
        // and not where it stands.
        if (!is_valid_utf8(out)) return unexpected(error("invalid unicode code point"));
        return out;
      }
      if (c == '\\') {
        out.append(s_.substr(start, i_ - start));
        ++i_;
        NV_TRY_VOID(escape(out));
        start = i_;
        continue;
      }
      if (c < 0x20) {
        ++i_;
        return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      }
      ++i_;
    }
  }

  Read<std::uint16_t> hex4() {
    // The cursor never passes the end of the text, so this subtraction cannot wrap around.
    if (s_.size() - i_ < 4) {
      i_ = s_.size();
      return unexpected(error("EOF while parsing a string"));
    }
    std::uint16_t n = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      char h = s_[i_ + k];
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                     : -1;
      if (d < 0) return unexpected(error("invalid escape"));
      n = static_cast<std::uint16_t>(n * 16 + d);
    }
    i_ += 4;
    return n;
  }

  Read<void> escape(std::string& out) {
    int c = next();
    if (c < 0) return unexpected(error("EOF while parsing a string"));
    if (auto plain = one_letter_escape(c)) {
      out.push_back(*plain);
      return {};
    }
    if (c != 'u') return unexpected(error("invalid escape"));
    NV_TRY(std::uint16_t n1, hex4());
    // A trailing half with no leading half before it: a fault, or U+FFFD when replacement is on.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
      if (!lone_surrogates_replaced_) return unexpected(error("lone leading surrogate in hex escape"));
      append_utf8(out, kReplacementChar);
      return {};
    }
    // Outside the surrogate range, one escape is a whole code point.
    if (n1 < 0xD800 || n1 > 0xDBFF) {
      append_utf8(out, static_cast<char32_t>(n1));
      return {};
    }
    if (lone_surrogates_replaced_) return trailing_half(out, n1);
    for (char want : {'\\', 'u'}) {
      int d = peek();
      if (d < 0) return unexpected(error("EOF while parsing a string"));
      eat();
      if (d != want) return unexpected(error("unexpected end of hex escape"));
    }
    NV_TRY(std::uint16_t n2, hex4());
    if (n2 < 0xDC00 || n2 > 0xDFFF) return unexpected(error("lone leading surrogate in hex escape"));
    // Each half carries ten bits: D83D and DE00 give 0x3D << 10 | 0x200 = 0xF600, and adding
    // 0x10000 makes U+1F600.
    append_utf8(out, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
    return {};
  }

  // After a leading half, as a script's text may hold one alone: a trailing
  // escape makes the pair, anything else leaves U+FFFD and is read on its own.
  Read<void> trailing_half(std::string& out, std::uint16_t n1) {
    const std::size_t at = i_;
    if (s_.substr(at, 2) == "\\u") {
      i_ += 2;
      NV_TRY(std::uint16_t n2, hex4());
      if (n2 >= 0xDC00 && n2 <= 0xDFFF) {
        append_utf8(out, ((static_cast<char32_t>(n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
        return {};
      }
      i_ = at;
    }
    append_utf8(out, kReplacementChar);
    return {};
  }

  Read<void> skip_str() {
    for (;;) {
      if (i_ >= s_.size()) return unexpected(error("EOF while parsing a string"));
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return {};
      }
      if (c == '\\') {
        ++i_;
        int e = next();
        if (e < 0) return unexpected(error("EOF while parsing a string"));
        if (e == 'u') {
          NV_TRY_VOID(hex4());
        } else if (!one_letter_escape(e)) {
          return unexpected(error("invalid escape"));
        }
        continue;
      }
      if (c < 0x20)
        return unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
      ++i_;
    }
  }

  Read<void> skip_digits_after_exponent() {
    eat();
    if (peek() == '+' || peek() == '-') eat();
    if (!is_digit(next())) return unexpected(error("invalid number"));
    while (is_digit(peek())) eat();
    return {};
  }

  Read<void> skip_integer() {
    // The end of the text becomes a zero byte, which is no digit and so falls to the fault below.
    int c = peek() < 0 ? 0 : next();
    if (c == '0') {
      if (is_digit(peek())) return unexpected(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
      while (is_digit(peek())) eat();
    } else {
      return unexpected(error("invalid number"));
    }
    if (peek() == '.') {
      eat();
      bool digit = false;
      while (is_digit(peek())) {
        eat();
        digit = true;
      }
      if (!digit) return unexpected(peek_error("invalid number"));
    }
    if (peek() == 'e' || peek() == 'E') return skip_digits_after_exponent();
    return {};
  }

  // After a leading '-' when negative; the number's text starts at `start`.
  Read<Number> parse_integer(bool positive) {
    const std::size_t start = positive ? i_ : i_ - 1;
    int c = next();
    if (c < 0) return unexpected(error("EOF while parsing a value"));
    std::uint64_t significand = 0;
    bool overflow = false;
    if (c == '0') {
      if (is_digit(peek())) return unexpected(peek_error("invalid number"));
    } else if (c >= '1' && c <= '9') {
      significand = static_cast<std::uint64_t>(c - '0');
      while (is_digit(peek())) {
        std::uint64_t digit = static_cast<std::uint64_t>(peek() - '0');
        // Tests before multiplying, so the product cannot wrap. 18446744073709551615 passes, since
        // (max - 5) / 10 equals the digits so far; with a last digit of 6 the quotient is one
        // lower and overflow is set. The remaining digits are still consumed.
        if (!overflow && significand > (UINT64_MAX - digit) / 10) overflow = true;
        if (!overflow) significand = significand * 10 + digit;
        eat();
      }
    } else {
      return unexpected(error("invalid number"));
    }
    bool fraction = false;
    if (peek() == '.') {
      eat();
      bool digit = false;
      while (is_digit(peek())) {
        eat();
        digit = true;
      }
      if (!digit)
        return unexpected(peek() < 0 ? peek_error("EOF while parsing a value")
                                     : peek_error("invalid number"));
      fraction = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      eat();
      if (peek() == '+' || peek() == '-') eat();
      int d = next();
      if (d < 0) return unexpected(error("EOF while parsing a value"));
      if (!is_digit(d)) return unexpected(error("invalid number"));
      while (is_digit(peek())) eat();
      fraction = true;
    }
    Number n;
    if (!fraction && !overflow) {
      if (positive) {
        n.kind = Value::Kind::unsigned_int;
        n.u = significand;
        return n;
      }
      // Zero is left out so that -0 becomes the double -0.0, as an integer has no negative zero.
      // The upper bound admits 9223372036854775808, the size of the smallest int64; larger
      // negatives become doubles.
      if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        n.kind = Value::Kind::negative_int;
        n.i = static_cast<std::int64_t>(0 - significand);
        return n;
      }
    }
    n.kind = Value::Kind::floating;
    std::string_view digits = s_.substr(start, i_ - start);
    auto res = std::from_chars(digits.data(), digits.data() + digits.size(), n.d);
    // from_chars reports too large and too small alike and leaves the result unset. Too large is a
    // fault, while too small, such as 1e-400, becomes a zero with the number's sign.
    if (res.ec == std::errc::result_out_of_range) {
      if (too_large(digits)) return unexpected(error("number out of range"));
      n.d = positive ? 0.0 : -0.0;
    } else if (res.ec != std::errc() || !std::isfinite(n.d)) {
      return unexpected(error("number out of range"));
    }
    return n;
  }

  // Whether a number that no double holds is too large rather than too small.
  static bool too_large(std::string_view digits) {
    std::size_t e = digits.find_first_of("eE");
    long long exponent = 0;
    if (e != std::string_view::npos) {
      std::string_view rest = digits.substr(e + 1);
      // from_chars accepts a leading minus but not a plus.
      if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
      auto r = std::from_chars(rest.data(), rest.data() + rest.size(), exponent);
      if (r.ec == std::errc::result_out_of_range) exponent = rest.front() == '-' ? -100000 : 100000;
      digits = digits.substr(0, e);
    }
    // The place of the first non-zero digit relative to the decimal point.
    std::size_t point = digits.find('.');
    if (point == std::string_view::npos) point = digits.size();
    std::size_t first = digits.find_first_of("123456789");
    // With no digit but zero the value is zero whatever the exponent.
    if (first == std::string_view::npos) return false;
    long long magnitude =
        first < point ? static_cast<long long>(point - first) : -static_cast<long long>(first - point - 1);
    // An exponent at the ends of long long passes any magnitude.
    long long place = 0;
    // The sum overflows only when both terms have the same sign, so the exponent's sign settles
    // it. Otherwise the sum is the place of the leading digit: 1e400 gives 1 + 400, too large, and
    // 0.001e-400 gives -2 - 400, too small.
    if (__builtin_add_overflow(magnitude, exponent, &place)) return exponent > 0;
    return place > 0;
  }

  static Value to_value(const Number& n) {
    switch (n.kind) {
      case Value::Kind::unsigned_int:
        return Value(n.u);
      case Value::Kind::negative_int:
        return Value(n.i);
      default:
        return Value(n.d);
    }
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // Levels still available, counted down by check_depth and up again when a container is closed.
  int depth_ = kDepthLimit;
  DuplicateKeys duplicates_;
  bool lone_surrogates_replaced_;
  bool colon_pending_ = false;
  // One entry per open container, innermost last; true until its first element or key has been
  // asked for and found.
  std::vector<bool> first_;
};

}  // namespace

// The reader keeps a view and no copy, so the text must stay alive and unchanged as long as the
// reader is used.
std::unique_ptr<Reader> text_reader(std::string_view text) {
  return std::make_unique<TextReader>(text, DuplicateKeys::last_wins);
}

namespace {

// Only the fault's text is passed on, with the line and column already written into it.
expected<Value, std::string> parse_whole(TextReader& r) {
  auto v = r.any();
  if (!v) return unexpected(std::move(v).error().text);
  auto end = r.finish();
  if (!end) return unexpected(std::move(end).error().text);
  return std::move(*v);
}

}  // namespace

expected<Value, std::string> parse(std::string_view text, DuplicateKeys duplicates) {
  TextReader r(text, duplicates);
  return parse_whole(r);
}

// Differs from parse in accepting half a surrogate pair written alone as an escape, which then
// reads as U+FFFD. Of repeated keys the last value is kept.
expected<Value, std::string> parse_script_text(std::string_view text) {
  TextReader r(text, DuplicateKeys::last_wins, true);
  return parse_whole(r);
}

}  // namespace nolvane::json
