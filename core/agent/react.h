// An agent's reaction rules in a room: whether a new room message starts it
// on its own, the request id of such a start, the sentences that warn the
// owner what the agent will do, and whether its tools can do more than
// read. Plain functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/agent/records.h"

namespace nolvane::core::agent {

// The warnings for an agent's settings in a room, in this order: the reach
// sentence when one is given ("private"), answers own ("own"), reacts
// anyone or every, tools beyond reading ("tools").
std::vector<SetupWarning> describe_agent_behaviour(const std::optional<std::string>& reach,
                                                   const AgentRoom& rule, bool tools_beyond_reading);

// get, read, list, find, show, view, query, fetch or search, trimmed and
// ASCII case-blind.
bool is_reading_tool_name(std::string_view name);
// True as soon as one name is not a reading name.
bool any_tool_beyond_reading(const std::vector<std::string>& names);

// The facts of one stored message the start decision reads.
struct MessageFacts {
  std::optional<std::string> agent;  // the sending agent's id; none for a person's device
  std::string person;                // the person part of the author identity
  std::string id;
  std::int64_t at = 0;  // ms since 1970
  bool by_person_device = false;
  bool mentions_agent = false;
};

struct NoStart {
  bool operator==(const NoStart&) const = default;
};
// The agent would have started, but the message is held as suspicious.
struct StopStart {
  std::string message;
  bool operator==(const StopStart&) const = default;
};
struct AutoStart {
  std::string request;
  std::string start;  // "mention" or "every"
  std::string mode;   // "review" or "own"
  bool operator==(const AutoStart&) const = default;
};
using AgentStart = std::variant<NoStart, StopStart, AutoStart>;

inline constexpr std::int64_t kAutoStartMaxAgeMs = 3'600'000;

// Whether a new message starts the agent: click never; its own messages
// never; messages more than an hour old never (an hour exactly still
// starts); then by the rule; a suspicious message stops, a paused room
// gives none.
AgentStart agent_start_for_message(std::string_view agent, std::string_view room, std::string_view owner,
                                   const AgentRoom& rule, const MessageFacts& message, std::int64_t now,
                                   bool paused, bool stop);

// "auto-" and the first 48 hex digits of SHA-256 over "nolvane auto
// start\n{agent}\n{room}\n{message}": alike on every computer of the account.
std::string auto_start_request_id(std::string_view agent, std::string_view room, std::string_view message);

// "{person} asks {agent} to reply".
std::string asks_to_reply_text(std::string_view person, std::string_view agent);

}  // namespace nolvane::core::agent
