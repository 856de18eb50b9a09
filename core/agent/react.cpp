/*
 * Decides whether a stored message starts an agent, and words the warnings about an agent's
 * settings. The start decision first drops messages that cannot start anything, then applies the
 * room's rule, and looks at stop and pause last, so these two matter just for a message that would
 * have started the agent. Nothing is kept between calls: the time, the rule and the room's state
 * come in as arguments.
 */
#include "core/agent/react.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"
#include "base/unicode.h"
#include "core/records/fingerprint.h"

namespace nolvane::core::agent {
namespace {

constexpr std::array<std::string_view, 9> kReadingNames = {"get",  "read",  "list",  "find",  "show",
                                                           "view", "query", "fetch", "search"};

// now - at, held at the 64-bit ends instead of wrapping.
std::int64_t age_of(std::int64_t now, std::int64_t at) {
  std::int64_t out = 0;
  if (!__builtin_sub_overflow(now, at, &out)) return out;
  // The subtraction overflows with a negative at when the age is too large, and with any other at
  // when now is far below it. For the smallest 64-bit at and a present-day now, wrapping would
  // give a negative age, and the ancient message would pass as new.
  return at < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace

std::vector<SetupWarning> describe_agent_behaviour(const std::optional<std::string>& reach,
                                                   const AgentRoom& rule, bool tools_beyond_reading) {
  std::vector<SetupWarning> out;
  if (reach) out.push_back({"private", *reach});
  if (rule.answers == Answers::Own)
    out.push_back({"own", "this agent posts on its own, without your review"});
  if (rule.reacts == Reacts::Anyone) out.push_back({"anyone", "this agent answers when anyone mentions it"});
  if (rule.reacts == Reacts::Every) out.push_back({"every", "this agent answers every new message"});
  if (tools_beyond_reading) out.push_back({"tools", "a tool this agent may use can do more than read"});
  return out;
}

bool is_reading_tool_name(std::string_view name) {
  std::string word = ascii_lower(trim_white_space(name));
  return std::ranges::find(kReadingNames, word) != kReadingNames.end();
}

bool any_tool_beyond_reading(const std::vector<std::string>& names) {
  return std::ranges::any_of(names, [](const std::string& name) { return !is_reading_tool_name(name); });
}

AgentStart agent_start_for_message(std::string_view agent, std::string_view room, std::string_view owner,
                                   const AgentRoom& rule, const MessageFacts& message, std::int64_t now,
                                   bool paused, bool stop) {
  if (rule.reacts == Reacts::Click) return NoStart{};
  // Both the id and the person must match. Without this, an agent under Every could be started by
  // its own posts again and again.
  if (message.agent && *message.agent == agent && message.person == owner) return NoStart{};
  if (age_of(now, message.at) > kAutoStartMaxAgeMs) return NoStart{};
  std::string_view start = "mention";
  switch (rule.reacts) {
    case Reacts::Mine:
      if (!message.mentions_agent || !message.by_person_device || message.person != owner) return NoStart{};
      break;
    case Reacts::Anyone:
      if (!message.mentions_agent) return NoStart{};
      break;
    case Reacts::Every:
    case Reacts::Click:
      start = "every";
      break;
  }
  // Asked before paused, so a suspicious message is reported in a paused room as well.
  if (stop) return StopStart{message.id};
  if (paused) return NoStart{};
  return AutoStart{auto_start_request_id(agent, room, message.id), std::string(start),
                   std::string(answers_word(rule.answers))};
}

std::string auto_start_request_id(std::string_view agent, std::string_view room, std::string_view message) {
  // The newlines keep agent "ab" with room "c" apart from "a" with "bc". The rule and the time
  // stay out, so a second look at the same message gives the same id.
  std::string text = fmt::format("nolvane auto start\n{}\n{}\n{}", agent, room, message);
  return "auto-" + records::sha256_hex(std::string_view(text)).substr(0, 48);
}

std::string asks_to_reply_text(std::string_view person, std::string_view agent) {
  return fmt::format("{} asks {} to reply", person, agent);
}

}  // namespace nolvane::core::agent
