// libFuzzer target for the answering records a computer opens from the relay:
// a claimed answer request, the answer to a request (from "status") and a
// draft, each read from JSON and then checked as the readers' callers do.
// Any text gives a record or an error with a text, the same each time; never
// a crash or a read past the input.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "core/answering/records.h"
#include "core/answering/request_answer.h"

namespace {

using namespace nolvane;

template <typename T, typename E>
void expect_same(const expected<T, E>& a, const expected<T, E>& b) {
  if (a.has_value() != b.has_value()) std::abort();
  if (a && !(*a == *b)) std::abort();
  if (!a && a.error() != b.error()) std::abort();
}

template <typename T>
void expect_text(const expected<void, T>& checked) {
  if (!checked && checked.error().message().empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  namespace answering = core::answering;

  auto draft_from_text = answering::read_draft_text(text);
  expect_same(draft_from_text, answering::read_draft_text(text));
  if (draft_from_text) expect_text(answering::check_draft(*draft_from_text));

  auto value = json::parse(text);
  if (!value) return 0;

  auto request = answering::read_answer_request(*value);
  expect_same(request, answering::read_answer_request(*value));
  if (request) {
    expect_text(answering::check_answer_request(*request));
    expect_text(answering::check_claimed_request(request->request, request->agent, *request, request->at));
  } else if (request.error().empty()) {
    std::abort();
  }

  auto answer = answering::read_request_answer(*value);
  expect_same(answer, answering::read_request_answer(*value));
  if (answer) expect_text(core::answering::check_request_answer(*answer));

  auto draft = answering::read_draft(*value);
  expect_same(draft, answering::read_draft(*value));
  if (draft) expect_text(answering::check_draft(*draft));
  return 0;
}
