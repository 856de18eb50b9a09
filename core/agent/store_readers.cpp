/*
 * Turns stored settings into typed agent values. Each reader follows the same path: fetch from the
 * store, check that something is there, then hand the JSON to its parser. A failed fetch becomes a
 * Store error and a failed parse a Damaged one, so a caller can tell a failing store from a bad
 * value. Agent records come from the synced settings, setups and providers from the local ones.
 */
#include "core/agent/store_readers.h"

#include <algorithm>

#include "core/store/profiles.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::core::agent {
namespace {

AgentReadError store_failed(std::string_view step, const store::StoreError& error) {
  return {AgentReadError::Kind::Store, std::string(step) + error.message()};
}

AgentReadError damaged(std::string text) { return {AgentReadError::Kind::Damaged, std::move(text)}; }

}  // namespace

expected<std::optional<AgentRecord>, AgentReadError> read_agent_record(const store::Store& s,
                                                                       std::string_view agent) {
  auto value = store::setting(s, std::string(kAgentRecordPrefix) + std::string(agent));
  if (!value) return unexpected(store_failed("the agent record could not be read: ", value.error()));
  // Two layers: the expected says whether the store answered, the optional whether the setting
  // exists. An absent record is therefore a success holding nothing, not an error.
  if (!*value) return std::optional<AgentRecord>();
  auto record = parse_agent_record(agent, **value);
  if (!record) return unexpected(damaged(std::move(record).error()));
  return std::optional<AgentRecord>(std::move(*record));
}

expected<std::vector<AgentRecord>, AgentReadError> list_agent_records(const store::Store& s) {
  auto settings = store::settings_with_prefix(s, kAgentRecordPrefix);
  if (!settings) return unexpected(store_failed("the agent records could not be read: ", settings.error()));
  std::vector<AgentRecord> out;
  out.reserve(settings->size());
  for (const auto& [name, value] : *settings) {
    std::string_view id = std::string_view(name).substr(kAgentRecordPrefix.size());
    // Runs before the value is parsed, so a setting such as "agent.x", whose remainder "x" is no
    // agent id, cannot fail the listing whatever it holds.
    if (!proto::is_agent_id(id)) continue;
    auto record = parse_agent_record(id, value);
    if (!record) return unexpected(damaged(std::move(record).error()));
    out.push_back(std::move(*record));
  }
  // The store lists by name; with one prefix that is already by agent id,
  // but the order is this function's promise, not the store's.
  std::ranges::sort(out, {}, &AgentRecord::id);
  return out;
}

expected<AgentSetup, AgentReadError> read_agent_setup(const store::Store& s, std::string_view agent) {
  auto value = store::local_setting(s, std::string(kAgentSetupPrefix) + std::string(agent));
  if (!value) return unexpected(store_failed("the setup could not be read: ", value.error()));
  // A missing setup reads as a default-built one, so callers cannot tell from the result that
  // nothing was stored.
  if (!*value) return AgentSetup{};
  auto setup = parse_agent_setup(**value);
  if (!setup) return unexpected(damaged(std::move(setup).error()));
  return std::move(*setup);
}

expected<std::vector<ProviderInfo>, AgentReadError> read_providers(const store::Store& s) {
  auto value = store::local_setting(s, kProvidersSetting);
  if (!value) return unexpected(store_failed("the providers could not be read: ", value.error()));
  if (!*value) return std::vector<ProviderInfo>();
  auto list = parse_providers(**value);
  if (!list) return unexpected(damaged(std::move(list).error()));
  return std::move(*list);
}

}  // namespace nolvane::core::agent
