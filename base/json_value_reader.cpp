// The reader of an already parsed value, behind from_value.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"

namespace nolvane::json {

namespace {

// Reads an already parsed value. Object members are visited in ascending
// byte order of their keys; refusals carry no place.
class ValueReader final : public Reader {
 public:
  // Keeps a pointer into the caller's value instead of a copy, so that value must outlive the
  // reader and stay unchanged while it is read.
  explicit ValueReader(const Value& root) : next_(&root) {}

  Read<std::string> string(std::string_view expected) override {
    const Value& v = take();
    if (const std::string* s = v.if_string()) return *s;
    return unexpected(fail(invalid_type(describe(v), expected)));
  }

  Read<bool> boolean(std::string_view expected) override {
    const Value& v = take();
    if (auto b = v.if_bool()) return *b;
    return unexpected(fail(invalid_type(describe(v), expected)));
  }

  // The kind in the result tells which of `u`, `i` and `d` was filled; nothing is converted
  // between them. The `if_` calls are dereferenced unchecked because the switch has already fixed
  // the kind.
  Read<Number> number(std::string_view expected) override {
    const Value& v = take();
    Number n;
    n.kind = v.kind();
    switch (v.kind()) {
      case Value::Kind::unsigned_int:
        n.u = *v.if_unsigned();
        return n;
      case Value::Kind::negative_int:
        n.i = *v.if_int64();
        return n;
      case Value::Kind::floating:
        n.d = *v.if_double();
        return n;
      default:
        return unexpected(fail(invalid_type(describe(v), expected)));
    }
  }

  // Looks before taking: a value that is not null stays pending for the next read. With nothing
  // pending the answer is false, although take() would hand out a null there.
  Read<bool> take_null() override {
    if (!next_ || !next_->is_null()) return false;
    take();
    return true;
  }

  Read<Value> any() override { return take(); }

  Read<void> skip() override {
    take();
    return {};
  }

  // Accepts a bare string or an object whose one member has a null value. With the words "a" and
  // "b", both "b" and {"b": null} give 1. The key is looked up before its value is checked, so an
  // unknown word is the refusal reported when both are wrong.
  Read<std::size_t> word(std::span<const std::string_view> words) override {
    const Value& v = take();
    auto pick = [&](std::string_view w) -> Read<std::size_t> {
      for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k] == w) return k;
      }
      return unexpected(fail(unknown_variant(w, words)));
    };
    if (const std::string* s = v.if_string()) return pick(*s);
    if (const Object* o = v.if_object()) {
      if (o->size() != 1) return unexpected(fail(invalid_value("map", "map with a single key")));
      NV_TRY(std::size_t index, pick(o->front().key));
      if (!o->front().value.is_null())
        return unexpected(fail(invalid_type(describe(o->front().value), "unit")));
      return index;
    }
    return unexpected(fail(invalid_type(describe(v), "string or map")));
  }

  // The shape returned decides what the caller uses next: next_key() and end_object() for an
  // object, next_element() and end_array() for an array.
  Read<Shape> begin_struct(std::string_view expected) override {
    const Value& v = take();
    NV_TRY_VOID(begin(v, v.if_object() || v.if_array(), expected));
    return v.if_object() ? Shape::object : Shape::array;
  }

  Read<void> begin_array(std::string_view expected) override {
    const Value& v = take();
    return begin(v, v.if_array(), expected);
  }

  Read<void> begin_object(std::string_view expected) override {
    const Value& v = take();
    return begin(v, v.if_object(), expected);
  }

  // Needs an open object frame. Making the member's value pending replaces a value the caller left
  // unread, so an unwanted member may simply be passed over.
  Read<std::optional<std::string>> next_key() override {
    Frame& f = frames_.back();
    if (f.next >= f.order.size()) return std::optional<std::string>();
    const Member& m = (*f.container->if_object())[f.order[f.next++]];
    next_ = &m.value;
    return std::optional<std::string>(m.key);
  }

  Read<bool> next_element() override {
    Frame& f = frames_.back();
    const Array& a = *f.container->if_array();
    if (f.next >= a.size()) return false;
    next_ = &a[f.next++];
    return true;
  }

  // Members not yet visited are no error here, unlike elements left over in end_array().
  Read<void> end_object() override {
    if (!frames_.empty()) frames_.pop_back();
    return {};
  }

  // Refuses an array with elements left: after two next_element() calls on three elements, `next`
  // is 2 and 2 < 3 fails with length 3. The frame is popped either way.
  Read<void> end_array() override {
    if (frames_.empty()) return {};
    Frame f = frames_.back();
    frames_.pop_back();
    const Array& a = *f.container->if_array();
    if (f.next < a.size())
      return unexpected(fail(detail::invalid_length(a.size(), "fewer elements in array")));
    return {};
  }

  Read<void> finish() override { return {}; }

  // Sets only the flag and adds no position to the error.
  ReadError place(ReadError e) override {
    e.placed = true;
    return e;
  }

 private:
  // One open container. For an object `next` counts through `order`; for an array it indexes the
  // elements directly and `order` stays empty.
  struct Frame {
    const Value* container;
    std::size_t next = 0;
    std::vector<std::size_t> order;  // objects: member indexes by key
  };

  // Hands out the pending value and clears it, so each value is read once. A further read without
  // a new key or element sees the static null, which keeps the returned reference valid.
  const Value& take() {
    static const Value kNull;
    const Value* v = next_ ? next_ : &kNull;
    next_ = nullptr;
    return *v;
  }

  // Enters `v` when it is of the kind wanted.
  Read<void> begin(const Value& v, bool wanted, std::string_view expected) {
    if (!wanted) return unexpected(fail(invalid_type(describe(v), expected)));
    push(v);
    return {};
  }

  void push(const Value& v) {
    Frame f{&v};
    if (const Object* o = v.if_object()) {
      f.order.resize(o->size());
      for (std::size_t k = 0; k < o->size(); ++k) f.order[k] = k;
      // Sorts indexes, leaving the const object as it is: keys "b", "a" give the order 1, 0. Being
      // stable, the sort would keep equal keys in their stored order.
      std::stable_sort(f.order.begin(), f.order.end(),
                       [o](std::size_t a, std::size_t b) { return (*o)[a].key < (*o)[b].key; });
    }
    frames_.push_back(std::move(f));
  }

  // The value the next read takes: the root at first, then whatever next_key() or next_element()
  // chose; null once taken.
  const Value* next_;
  std::vector<Frame> frames_;
};

}  // namespace

std::unique_ptr<Reader> value_reader(const Value& value) { return std::make_unique<ValueReader>(value); }

}  // namespace nolvane::json
