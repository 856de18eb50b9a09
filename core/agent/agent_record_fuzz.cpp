// libFuzzer target for the agent readers that take stored or synced bytes:
// the agent record (synced from the person's other devices), the setup and
// the provider list (this computer's), and the connector's request line.
// Each text is refused with a text, or read to a value whose written form
// reads back: the setup to the same value, the record and the providers to
// ones that write the same text again (the writers drop what does not apply).
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json.h"
#include "core/agent/outside_lines.h"
#include "core/agent/record.h"
#include "core/agent/records.h"

namespace {

using namespace nolvane;
using namespace nolvane::core::agent;

constexpr std::string_view kAgent = "0123456789ab";

void check_record(const json::Value& value) {
  auto record = parse_agent_record(kAgent, value);
  if (!record) {
    if (record.error().empty()) std::abort();
    return;
  }
  const json::Value written = agent_record_to_json(*record);
  auto again = parse_agent_record(kAgent, written);
  if (!again) std::abort();
  if (json::write(agent_record_to_json(*again)) != json::write(written)) std::abort();
}

void check_setup(const json::Value& value) {
  auto setup = parse_agent_setup(value);
  if (!setup) {
    if (setup.error().empty()) std::abort();
    return;
  }
  std::string text;
  append_json(text, *setup);
  auto parsed = json::parse(text);
  if (!parsed) std::abort();
  auto again = parse_agent_setup(*parsed);
  if (!again || !(*again == *setup)) std::abort();
}

void check_providers(const json::Value& value) {
  auto list = parse_providers(value);
  if (!list) {
    if (list.error().empty()) std::abort();
    return;
  }
  // An address is written only for an Ollama provider.
  const json::Value written = providers_to_value(*list);
  auto again = parse_providers(written);
  if (!again || json::write(providers_to_value(*again)) != json::write(written)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto line = parse_outside_request_line(text);
  if (!line && line.error().empty()) std::abort();
  auto value = json::parse(text);
  if (!value) return 0;
  check_record(*value);
  check_setup(*value);
  check_providers(*value);
  return 0;
}
