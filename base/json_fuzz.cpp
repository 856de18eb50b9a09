// Fuzzes the JSON reader against Boost.JSON (which texts are JSON at all)
// and checks that whatever is read writes back to the same value.
#include <boost/json.hpp>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nolvane;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ours = json::parse(text);

  boost::json::parse_options options;
  options.max_depth = 1 << 20;
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, options);
  // Our reader stops at depth 128 and refuses numbers no double holds.
  const bool limit = !ours && (ours.error().starts_with("recursion limit exceeded") ||
                               ours.error().starts_with("number out of range"));
  // Boost.JSON refuses an exponent of more digits than it counts, even on a
  // zero ("0E99999999999999999999" is JSON, and 0); ours reads such a number.
  const bool boost_limit = ec == boost::json::error::exponent_overflow;
  if (!limit && !boost_limit && ours.has_value() != !ec) std::abort();

  if (ours) {
    auto again = json::parse(json::write(*ours));
    if (!again || !(*again == *ours)) std::abort();
    auto pretty = json::parse(json::write_pretty(*ours, json::KeyOrder::sorted));
    if (!pretty) std::abort();
  }
  // The typed readers, over the text and over a read value, must never crash.
  using Typed = std::vector<std::map<std::string, std::optional<std::uint64_t>>>;
  (void)json::read_text<Typed>(text);
  if (ours) (void)json::from_value<Typed>(*ours);
  return 0;
}
