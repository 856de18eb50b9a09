// The agent records, setups and providers as the store holds them: the
// synced settings "agent.<id>", the local settings "agent_setup.<id>" and
// "providers". Absent gives the default; a value that does not read gives
// its refusal and is never replaced or rewritten, so a damaged record stays
// for the person to see and blocks only the operations that need it.
// Reads only; the caller's thread and the store's rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/agent/record.h"
#include "core/agent/records.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::core::agent {

inline constexpr std::string_view kAgentSetupPrefix = "agent_setup.";
inline constexpr std::string_view kProvidersSetting = "providers";

struct AgentReadError {
  enum class Kind {
    Store,    // the store failed; the text names the step and the store's error
    Damaged,  // a stored value failed its reader; the text is the reader's
  };
  Kind kind = Kind::Damaged;
  std::string text;
  bool operator==(const AgentReadError&) const = default;
};

// None when the account has no record of that agent.
[[nodiscard]] expected<std::optional<AgentRecord>, AgentReadError> read_agent_record(
    const store::Store& store, std::string_view agent);

// Every record whose setting name is "agent." and an agent id, by agent id;
// the first record that does not read fails the whole listing.
[[nodiscard]] expected<std::vector<AgentRecord>, AgentReadError> list_agent_records(
    const store::Store& store);

// The default setup when none is stored here.
[[nodiscard]] expected<AgentSetup, AgentReadError> read_agent_setup(const store::Store& store,
                                                                    std::string_view agent);

// Empty when none is stored.
[[nodiscard]] expected<std::vector<ProviderInfo>, AgentReadError> read_providers(const store::Store& store);

}  // namespace nolvane::core::agent
