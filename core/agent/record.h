// An agent as the whole account sees it: the synced setting "agent.<id>"
// that every device of the person keeps alike. Its reader, its writer, the
// orders an answering run hands to the agent, and the name and posting-limit
// rules the agent commands apply. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "core/agent/records.h"

namespace nolvane::core::agent {

inline constexpr std::string_view kAgentRecordPrefix = "agent.";
inline constexpr std::uint32_t kMaxPostsPerMinute = 600;

struct AgentRecord {
  std::string id;  // from the setting's name, never stored in the value
  bool deleted = false;
  std::string name;  // as stored: neither trimmed nor checked here
  std::int64_t created = 0;
  AgentRooms rooms;
  std::vector<std::string> orders;      // each trimmed and non-empty
  std::uint32_t per_minute = 1;         // 1 to 600
  bool outside = false;                 // run by another program on the person's behalf
  std::optional<std::string> provider;  // an outside agent's provider word
  std::optional<std::string> model;
  bool operator==(const AgentRecord&) const = default;
};

// The four words an agent may state for its provider, in this order.
inline constexpr std::string_view kProviderWords[] = {"anthropic", "ollama-local", "ollama-cloud", "other"};

// Reads the stored value of agent `id`. Every refusal names the agent: "the
// setting for agent {id} has no name", "the orders of agent {id}: an order
// cannot be empty", ... An object whose `deleted` is true reads as the
// deleted record (empty name, perMinute 1, no rooms) whatever else it holds.
[[nodiscard]] expected<AgentRecord, std::string> parse_agent_record(std::string_view id,
                                                                    const json::Value& value);

// The value to store. A deleted record is {"deleted":true}; orders are left
// out when empty; outside, provider and model only for an outside agent.
// Reading it back gives the same record but for those two losses.
json::Value agent_record_to_json(const AgentRecord& record);

// The record's own orders, then those of `room` when it holds the room; not
// deduplicated.
std::vector<std::string> answer_prompt_orders(const AgentRecord& record, std::string_view room);

// Whether `identities` holds an identity of agent `agent` of `person` that
// `passed_over` does not hold (any device part).
bool agent_identity_in_list(const std::vector<std::string>& identities,
                            const std::set<std::string>& passed_over, std::string_view person,
                            std::string_view agent);

// Trimmed; "an agent needs a name", "an agent's name is at most 40
// characters", "an agent's name cannot hold control characters".
[[nodiscard]] expected<std::string, std::string> check_agent_name(std::string_view name);

// 1 to 600 passes; else "a posting limit is a whole number from 1 to 600".
[[nodiscard]] expected<std::uint32_t, std::string> check_posting_limit(std::uint32_t per_minute);

// Absent or null: none; a string: its text; else "{label} is not text".
[[nodiscard]] expected<std::optional<std::string>, std::string> optional_text_field(const json::Value* value,
                                                                                    std::string_view label);

}  // namespace nolvane::core::agent
