// Typed record readers over JSON text or parsed values, declared once per
// record.
//
// A record lists its fields once; the same list reads the object form
// (members matched by exact key, unknown keys passed over, a named key twice
// refused) and the array form (values in declared order), and writes the
// record back. Refusals use fixed texts that other code compares:
//   missing field `id`
//   duplicate field `text`
//   invalid type: string "5", expected u64
//   invalid value: integer `-1`, expected u64
//   invalid length 2, expected struct FileIn with 6 elements
//   unknown variant `x`, expected `reviewed` or `edited`
//   recursion limit exceeded
// Reading text adds " at line L column C"; reading a parsed Value adds no
// place. A value that is passed over is checked for syntax only, at any depth.
//
//   struct FileIn {
//     std::string name;
//     std::uint64_t size = 0;
//     static constexpr std::string_view json_name = "FileIn";
//     static constexpr auto json_fields() {
//       return std::tuple{json::required("name", &FileIn::name), json::required("size", &FileIn::size)};
//     }
//   };
//   auto file = json::read_text<FileIn>(text);
//
// Field types: std::string, bool, std::uint64_t, std::uint32_t,
// std::uint16_t, std::int64_t, double, json::Value (any value),
// std::optional<T> (null reads as absent), std::vector<T>,
// std::map<std::string, T> (a key twice: the later value wins), records,
// and enums that declare their words with an ADL function
// `json_words(E) -> std::span<const std::string_view>` (words in enum order).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/json.h"

namespace nolvane::json {

// A refusal while reading. `placed` says whether the reader already added
// where it happened; only the innermost reader places an error.
struct ReadError {
  std::string text;
  bool placed = false;
};
template <typename T>
using Read = expected<T, ReadError>;

// A number as written.
struct Number {
  Value::Kind kind = Value::Kind::unsigned_int;  // unsigned_int, negative_int or floating
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// How a value that did not fit is named in an error: null, boolean `true`,
// integer `5`, floating point `1.5`, string "x", sequence, map.
std::string describe(const Number& number);
std::string describe(const Value& value);
std::string invalid_type(std::string_view met, std::string_view expected);   // "invalid type: …, expected …"
std::string invalid_value(std::string_view met, std::string_view expected);  // "invalid value: …, expected …"
std::string unknown_variant(std::string_view word, std::span<const std::string_view> words);

// A pull reader over one document. Each method reports its own faults,
// placed where they happened; callers place their own errors with place().
// Single-threaded; borrows the text or value it reads.
class Reader {
 public:
  enum class Shape { object, array };
  virtual ~Reader() = default;

  virtual Read<std::string> string(std::string_view expected) = 0;
  virtual Read<bool> boolean(std::string_view expected) = 0;
  virtual Read<Number> number(std::string_view expected) = 0;
  // Consumes a null and says so; anything else is left for the next call.
  virtual Read<bool> take_null() = 0;
  virtual Read<Value> any() = 0;
  virtual Read<void> skip() = 0;
  // The index of a word among `words`: "word" or {"word": null}.
  virtual Read<std::size_t> word(std::span<const std::string_view> words) = 0;

  virtual Read<Shape> begin_struct(std::string_view expected) = 0;
  virtual Read<void> begin_array(std::string_view expected) = 0;
  virtual Read<void> begin_object(std::string_view expected) = 0;
  // The next key of the object, nothing at its end (the end is left for end_object).
  virtual Read<std::optional<std::string>> next_key() = 0;
  // Whether the array holds another value (the end is left for end_array).
  virtual Read<bool> next_element() = 0;
  virtual Read<void> end_object() = 0;
  // Refuses values left over in the array.
  virtual Read<void> end_array() = 0;
  // After the whole document: only whitespace may follow.
  virtual Read<void> finish() = 0;

  // Adds the current place to an error that has none yet.
  virtual ReadError place(ReadError error) = 0;
  ReadError fail(std::string text) { return place(ReadError{std::move(text)}); }
};

std::unique_ptr<Reader> text_reader(std::string_view text);
std::unique_ptr<Reader> value_reader(const Value& value);

// ---- field declarations ----

enum class WriteRule {
  always,         // absent optionals are written as null
  unless_absent,  // absent optionals are left out
  unless_empty,   // absent optionals, empty texts, lists and maps are left out
};

template <typename Rec, typename M>
struct Field {
  std::string_view name;
  M Rec::* member;
  bool is_required;
  WriteRule rule;
  using Type = M;
};

// A key that must be present (and, in the array form, a value that must be there).
template <typename Rec, typename M>
constexpr Field<Rec, M> required(std::string_view name, M Rec::* member, WriteRule rule = WriteRule::always) {
  return {name, member, true, rule};
}
// A key that may be missing: the member keeps the value it was built with.
template <typename Rec, typename M>
constexpr Field<Rec, M> optional(std::string_view name, M Rec::* member, WriteRule rule = WriteRule::always) {
  return {name, member, false, rule};
}

template <typename T>
struct Codec;

namespace detail {

template <typename T>
concept RecordType = requires {
  { T::json_name } -> std::convertible_to<std::string_view>;
  T::json_fields();
};
template <typename T>
concept WordEnum = std::is_enum_v<T> && requires(T e) {
  { json_words(e) } -> std::convertible_to<std::span<const std::string_view>>;
};

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

std::string record_length_text(std::string_view name, std::size_t fields);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string invalid_length(std::size_t count, std::string_view expected);

template <typename T>
Read<T> read_unsigned(Reader& r, std::uint64_t max, std::string_view name) {
  NV_TRY(Number n, r.number(name));
  if (n.kind == Value::Kind::unsigned_int && n.u <= max) return static_cast<T>(n.u);
  if (n.kind == Value::Kind::floating) return unexpected(r.fail(invalid_type(describe(n), name)));
  return unexpected(r.fail(invalid_value(describe(n), name)));
}

template <typename F>
constexpr bool field_is_empty(const F& v) {
  if constexpr (is_optional<F>::value) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace detail

template <>
struct Codec<std::string> {
  static Read<std::string> read(Reader& r) { return r.string("a string"); }
  static Value write(const std::string& v) { return Value(v); }
};
template <>
struct Codec<bool> {
  static Read<bool> read(Reader& r) { return r.boolean("a boolean"); }
  static Value write(bool v) { return Value(v); }
};
template <>
struct Codec<std::uint64_t> {
  static Read<std::uint64_t> read(Reader& r) {
    return detail::read_unsigned<std::uint64_t>(r, std::numeric_limits<std::uint64_t>::max(), "u64");
  }
  static Value write(std::uint64_t v) { return Value(v); }
};
template <>
struct Codec<std::uint32_t> {
  static Read<std::uint32_t> read(Reader& r) {
    return detail::read_unsigned<std::uint32_t>(r, std::numeric_limits<std::uint32_t>::max(), "u32");
  }
  static Value write(std::uint32_t v) { return Value(v); }
};
template <>
struct Codec<std::uint16_t> {
  static Read<std::uint16_t> read(Reader& r) {
    return detail::read_unsigned<std::uint16_t>(r, std::numeric_limits<std::uint16_t>::max(), "u16");
  }
  static Value write(std::uint16_t v) { return Value(v); }
};
template <>
struct Codec<std::int64_t> {
  static Read<std::int64_t> read(Reader& r) {
    NV_TRY(Number n, r.number("i64"));
    if (n.kind == Value::Kind::negative_int) return n.i;
    if (n.kind == Value::Kind::unsigned_int &&
        n.u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(n.u);
    }
    if (n.kind == Value::Kind::floating) return unexpected(r.fail(invalid_type(describe(n), "i64")));
    return unexpected(r.fail(invalid_value(describe(n), "i64")));
  }
  static Value write(std::int64_t v) { return Value(v); }
};
template <>
struct Codec<double> {
  static Read<double> read(Reader& r) {
    NV_TRY(Number n, r.number("f64"));
    switch (n.kind) {
      case Value::Kind::unsigned_int:
        return static_cast<double>(n.u);
      case Value::Kind::negative_int:
        return static_cast<double>(n.i);
      default:
        return n.d;
    }
  }
  static Value write(double v) { return Value(v); }
};
template <>
struct Codec<Value> {
  static Read<Value> read(Reader& r) { return r.any(); }
  static Value write(const Value& v) { return v; }
};
template <typename T>
struct Codec<std::optional<T>> {
  static Read<std::optional<T>> read(Reader& r) {
    NV_TRY(bool null, r.take_null());
    if (null) return std::optional<T>();
    NV_TRY(T v, Codec<T>::read(r));
    return std::optional<T>(std::move(v));
  }
  static Value write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : Value(); }
};
template <typename T>
struct Codec<std::vector<T>> {
  static Read<std::vector<T>> read(Reader& r) {
    NV_TRY_VOID(r.begin_array("a sequence"));
    std::vector<T> out;
    for (;;) {
      NV_TRY(bool more, r.next_element());
      if (!more) break;
      NV_TRY(T v, Codec<T>::read(r));
      out.push_back(std::move(v));
    }
    NV_TRY_VOID(r.end_array());
    return out;
  }
  static Value write(const std::vector<T>& v) {
    Array out;
    out.reserve(v.size());
    for (const T& e : v) out.push_back(Codec<T>::write(e));
    return Value(std::move(out));
  }
};
template <typename T>
struct Codec<std::map<std::string, T>> {
  static Read<std::map<std::string, T>> read(Reader& r) {
    NV_TRY_VOID(r.begin_object("a map"));
    std::map<std::string, T> out;
    for (;;) {
      NV_TRY(std::optional<std::string> key, r.next_key());
      if (!key) break;
      NV_TRY(T v, Codec<T>::read(r));
      out.insert_or_assign(std::move(*key), std::move(v));
    }
    NV_TRY_VOID(r.end_object());
    return out;
  }
  static Value write(const std::map<std::string, T>& v) {
    Object out;
    for (const auto& [k, e] : v) out.push_back(Member{k, Codec<T>::write(e)});
    return Value(std::move(out));
  }
};
template <detail::WordEnum E>
struct Codec<E> {
  static Read<E> read(Reader& r) {
    NV_TRY(std::size_t index, r.word(json_words(E{})));
    return static_cast<E>(index);
  }
  static Value write(E v) { return Value(json_words(E{})[static_cast<std::size_t>(v)]); }
};

template <detail::RecordType T>
struct Codec<T> {
  static Read<T> read(Reader& r) {
    static constexpr auto fields = T::json_fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(fields)>;
    const std::string expected = "struct " + std::string(T::json_name);
    NV_TRY(Reader::Shape shape, r.begin_struct(expected));
    T out{};
    if (shape == Reader::Shape::object) {
      std::array<bool, count> seen{};
      auto fail = [&](ReadError e) -> Read<T> {
        (void)r.end_object();  // a pending fault is placed after the rest of the object's opening
        return unexpected(r.place(std::move(e)));
      };
      for (;;) {
        auto key = r.next_key();
        if (!key) return fail(std::move(key).error());
        if (!*key) break;
        Read<void> step;
        bool matched = false;
        std::size_t index = 0;
        auto try_field = [&](const auto& f) {
          if (!matched && f.name == **key) {
            matched = true;
            step = read_member(r, out.*(f.member), seen[index], f.name);
          }
          ++index;
        };
        std::apply([&](const auto&... f) { (try_field(f), ...); }, fields);
        if (!matched) step = r.skip();
        if (!step) return fail(std::move(step).error());
      }
      std::optional<std::string_view> missing;
      std::size_t index = 0;
      std::apply(
          [&](const auto&... f) {
            ((missing || !f.is_required || seen[index] ? void() : void(missing = f.name), ++index), ...);
          },
          fields);
      if (missing) return fail(ReadError{detail::missing_field(*missing)});
      NV_TRY_VOID(r.end_object());
      return out;
    }
    std::size_t read_count = 0;
    bool ended = false;
    Read<void> step;
    auto one = [&](const auto& f) {
      if (!step) return;
      if (!ended) {
        auto more = r.next_element();
        if (!more) {
          step = unexpected(std::move(more).error());
          return;
        }
        ended = !*more;
      }
      if (ended) {
        if (f.is_required) {
          step = unexpected(
              ReadError{detail::invalid_length(read_count, detail::record_length_text(T::json_name, count))});
        }
        return;
      }
      auto v = Codec<typename std::remove_cvref_t<decltype(f)>::Type>::read(r);
      if (!v) {
        step = unexpected(std::move(v).error());
        return;
      }
      out.*(f.member) = std::move(*v);
      ++read_count;
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, fields);
    if (!step) {
      (void)r.end_array();
      return unexpected(r.place(std::move(step).error()));
    }
    NV_TRY_VOID(r.end_array());
    return out;
  }

  static Value write(const T& v) {
    static constexpr auto fields = T::json_fields();
    Object out;
    std::apply(
        [&](const auto&... f) {
          (
              [&] {
                const auto& m = v.*(f.member);
                if (f.rule == WriteRule::unless_empty && detail::field_is_empty(m)) return;
                if constexpr (detail::is_optional<std::remove_cvref_t<decltype(m)>>::value) {
                  if (f.rule == WriteRule::unless_absent && !m) return;
                }
                out.push_back(Member{std::string(f.name), Codec<std::remove_cvref_t<decltype(m)>>::write(m)});
              }(),
              ...);
        },
        fields);
    return Value(std::move(out));
  }

 private:
  template <typename M>
  static Read<void> read_member(Reader& r, M& member, bool& seen, std::string_view name) {
    if (seen) return unexpected(ReadError{detail::duplicate_field(name)});
    seen = true;
    NV_TRY(M v, Codec<M>::read(r));
    member = std::move(v);
    return {};
  }
};

// Reads a whole text as T; only whitespace may follow.
template <typename T>
expected<T, std::string> read_text(std::string_view text) {
  auto r = text_reader(text);
  auto v = Codec<T>::read(*r);
  if (!v) return unexpected(std::move(v).error().text);
  auto end = r->finish();
  if (!end) return unexpected(std::move(end).error().text);
  return std::move(*v);
}

// Reads a parsed value as T; refusals carry no place.
template <typename T>
expected<T, std::string> from_value(const Value& value) {
  auto r = value_reader(value);
  auto v = Codec<T>::read(*r);
  if (!v) return unexpected(std::move(v).error().text);
  return std::move(*v);
}

template <typename T>
Value to_value(const T& v) {
  return Codec<T>::write(v);
}

}  // namespace nolvane::json
