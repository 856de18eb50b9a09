// Reading a role record: who owns a room, who its admins are and which room
// rules hold, or the two people of a private chat. Client and relay read every
// record with this one reader, so a record one side takes the other takes
// too. Signing and the rules of a chain live with their callers. Pure
// functions; failures are English texts naming the first broken rule.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolvane::proto {

enum class DefaultAgents { Allowed, NoAgents };  // "allowed", "no agents"
enum class AgentFiles { Review, Never, Own };    // "review", "never", "own"
std::string_view default_agents_word(DefaultAgents value);
std::string_view agent_files_word(AgentFiles value);

// The room rules of an ordinary room.
struct RoleSettings {
  DefaultAgents default_agents = DefaultAgents::Allowed;
  std::vector<std::string> no_agents;          // account ids, ascending, each once
  std::optional<std::uint16_t> agent_ceiling;  // 1 to 600 when set
  bool suspicious_off = false;
  AgentFiles agent_files = AgentFiles::Review;
  bool operator==(const RoleSettings&) const = default;
};

struct OrdinaryRoles {
  std::string owner;
  std::vector<std::string> admins;  // ascending, each once, never the owner
  RoleSettings settings;
  bool operator==(const OrdinaryRoles&) const = default;
};

struct PrivateRoles {
  std::array<std::string, 2> people;  // ascending, different
  bool operator==(const PrivateRoles&) const = default;
};

// The members of one record, read.
struct RoleRecordFields {
  std::string room;
  std::uint64_t n = 0;  // never above the largest signed 64-bit value
  std::string prev;     // empty or 64 lower-case hex
  std::variant<OrdinaryRoles, PrivateRoles> form;
  std::string by;  // whose account key signs
  std::int64_t at = 0;

  bool is_private() const { return std::holds_alternative<PrivateRoles>(form); }
};

// Reads a record text by every rule: one JSON object with no key twice in any
// object, only the members of its form, each of its type and range. The first
// broken rule is the error, such as "the role record has a field twice".
[[nodiscard]] std::expected<RoleRecordFields, std::string> read_role_record(std::string_view text);

// SHA-256 of the record text as 64 lower-case hex: what the next record's
// prev names.
std::string role_record_hash(std::string_view text);

}  // namespace nolvane::proto
