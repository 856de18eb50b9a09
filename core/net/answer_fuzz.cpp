// libFuzzer target for what the client reads from the relay's WebSocket: the
// answer frame, the answer to "read" (a page of entries, role records and
// lists, or the away answer), the notices, and the member readers other
// answers go through. Any text gives a value or an error with a text, the
// same each time it is read; never a crash or a read past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/notices.h"
#include "core/net/read_answer.h"

namespace {

using namespace nolvane;
using namespace nolvane::core::net;

template <typename T>
void expect_same(const expected<T, NetError>& a, const expected<T, NetError>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (a) {
    if (!(*a == *b)) std::abort();
  } else if (a.error().to_string().empty() || a.error().to_string() != b.error().to_string()) {
    std::abort();
  }
}

// Every member reader on every member name the answers use.
void read_members(const json::Value& object) {
  static constexpr std::string_view kNames[] = {"id",   "n",    "seq",  "from",   "to",   "upTo", "epoch",
                                                "blob", "hash", "key",  "bytes",  "size", "room", "version",
                                                "ok",   "err",  "more", "digest", "at",   ""};
  for (std::string_view name : kNames) {
    (void)answer_member(object, name);
    (void)answer_text(object, name);
    (void)answer_whole_number(object, name);
    (void)answer_small_number(object, name);
    (void)answer_number(object, name);
    (void)answer_base64(object, name);
    (void)answer_history_hash(object, name);
    if (const std::string* text = object.if_object() && answer_member(object, name)
                                      ? answer_member(object, name)->if_string()
                                      : nullptr) {
      (void)answer_file_hash(*text, name);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = json::parse(text);
  if (!value) return 0;

  const Answer answer = Answer::parse(*value);
  if (!(Answer::parse(*value) == answer)) std::abort();
  expect_same(read_answer_of(answer, "r1"), read_answer_of(answer, "r1"));
  if (auto ok = answer.ok_payload(); ok) {
    read_members(*ok);
  } else if (ok.error().to_string().empty()) {
    std::abort();
  }

  expect_same(read_notice(*value), read_notice(*value));
  (void)ask_notice_kind(*value);
  (void)ask_notice_refs(*value);
  (void)notice_flag(*value);
  read_members(*value);
  return 0;
}
