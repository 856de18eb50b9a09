// libFuzzer target for the epoch the relay writes as text: an optional "+",
// then decimal digits that fit 64 bits. A text read as a number holds only
// those characters, and the number written back reads as the same number.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/net/answer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto epoch = nolvane::core::net::answer_epoch(text);
  if (!epoch) return 0;
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) std::abort();
  for (char c : digits) {
    if (c < '0' || c > '9') std::abort();
  }
  if (nolvane::core::net::answer_epoch(std::to_string(*epoch)) != epoch) std::abort();
  return 0;
}
