// Fuzzes the reader of a page's command frames: it reads every text the strict
// reader reads, to the same value, and whatever else it reads writes back as
// strict JSON that reads to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "base/json_script.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto lenient = json::parse_script_text(text);
  auto strict = json::parse(text);
  if (strict && (!lenient || !(*lenient == *strict))) std::abort();
  if (lenient) {
    auto again = json::parse(json::write(*lenient));
    if (!again || !(*again == *lenient)) std::abort();
  }
  return 0;
}
