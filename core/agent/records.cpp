/*
 * Writes the agent records as JSON and reads stored setups and provider lists back, relying on the
 * field list each record declares. Text output runs through one template, and provider rows first
 * pass through as_written, which the list writer shares so that both forms follow the same address
 * rule. The setup fingerprint hashes that same text, so a change in how an AgentSetup is written
 * also changes its fingerprint.
 */
#include "core/agent/records.h"

#include "core/records/fingerprint.h"

namespace nolvane::core::agent {
namespace {

// Adds to the end of `out` and keeps what it already holds.
template <typename T>
void append_record(std::string& out, const T& row) {
  out += json::write(json::to_value(row));
}

// Works on a copy, so the caller's record keeps its address. The kind is compared as exact text:
// an unknown kind such as "grok" loses its address too.
ProviderInfo as_written(const ProviderInfo& row) {
  ProviderInfo out = row;
  if (out.kind != provider_kind_word(ProviderKind::Ollama)) out.base_url.reset();
  return out;
}

}  // namespace

std::string_view provider_kind_word(ProviderKind kind) {
  switch (kind) {
    case ProviderKind::ClaudeApi:
      return "claude_api";
    case ProviderKind::Subscription:
      return "subscription";
    case ProviderKind::Ollama:
      return "ollama";
  }
  // Reached only by a value outside the three enumerators, which a cast can produce.
  return "claude_api";
}

void append_json(std::string& out, const FolderSpec& row) { append_record(out, row); }
void append_json(std::string& out, const ToolSpec& row) { append_record(out, row); }
void append_json(std::string& out, const Limits& row) { append_record(out, row); }
void append_json(std::string& out, const AgentSetup& row) { append_record(out, row); }
void append_json(std::string& out, const ProviderInfo& row) { append_record(out, as_written(row)); }
void append_json(std::string& out, const AgentRoom& row) { append_record(out, row); }
void append_json(std::string& out, const DraftFile& row) { append_record(out, row); }
void append_json(std::string& out, const SetupWarning& row) { append_record(out, row); }
void append_json(std::string& out, const OutsideRequestPreview& row) { append_record(out, row); }

json::Value providers_to_value(const std::vector<ProviderInfo>& providers) {
  json::Array out;
  out.reserve(providers.size());
  for (const ProviderInfo& p : providers) out.push_back(json::to_value(as_written(p)));
  return json::Value(std::move(out));
}

expected<AgentSetup, std::string> parse_agent_setup(const json::Value& value) {
  auto setup = json::from_value<AgentSetup>(value);
  if (!setup) return unexpected("the setup on this computer is damaged: " + setup.error());
  return std::move(*setup);
}

expected<std::vector<ProviderInfo>, std::string> parse_providers(const json::Value& value) {
  auto list = json::from_value<std::vector<ProviderInfo>>(value);
  if (!list) return unexpected("the providers on this computer are damaged: " + list.error());
  return std::move(*list);
}

std::string agent_setup_fingerprint(const AgentSetup& setup) {
  AgentSetup copy = setup;
  // The fingerprint is itself stored in test_passed, so hashing that field would change the result
  // as soon as a pass was recorded.
  copy.test_passed.reset();
  std::string text;
  append_json(text, copy);
  return records::sha256_hex(std::string_view(text));
}

}  // namespace nolvane::core::agent
