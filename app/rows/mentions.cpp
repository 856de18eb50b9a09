/*
 * Turns the mention texts of a post into records, one by one and in order. The prefix decides the
 * path: an agent text is checked against this person's identity and the room's members, and any
 * other text is looked up as a member's name. Either path can end the whole call with its error.
 */
#include "app/rows/mentions.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/support/guards.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::app::rows {
namespace {

using core::records::Mention;

expected<Mention, std::string> agent_mention(const core::store::Store& s, std::string_view room,
                                             std::string_view agent) {
  // Checked before the store is read, so a malformed id gets this text even when the identity or
  // the members cannot be read.
  if (!proto::is_agent_id(agent)) return unexpected(std::string("that agent's handle is not valid"));
  NV_TRY(std::string me, commands::require_identity(s));
  auto members = core::store::room_members(s, room);
  if (!members)
    return unexpected(
        fmt::format("the members of {} could not be read: {}", room, members.error().message()));
  // Only this person's own agents can be mentioned this way.
  const bool present = std::any_of(members->begin(), members->end(), [&](const std::string& identity) {
    // An identity that does not parse is passed over, not reported. The order of the tests
    // matters, as agent() is only dereferenced once is_agent() holds. The device is not compared,
    // so the agent is found whichever device it runs on.
    auto parsed = proto::parse_identity(identity);
    return parsed && parsed->is_agent() && parsed->person() == me && parsed->agent()->agent == agent;
  });
  if (!present) return unexpected(std::string("that agent is not in this room"));
  // `me` can be moved only now, because the search above reads it by reference.
  return Mention{Mention::Agent{std::move(me), std::string(agent)}};
}

}  // namespace

expected<std::vector<Mention>, std::string> resolve_mentions(const core::store::Store& s,
                                                             std::string_view room,
                                                             const std::vector<std::string>& texts) {
  std::vector<Mention> mentions;
  mentions.reserve(texts.size());
  for (const std::string& text : texts) {
    // The match is exact in case, so "Agent:..." is looked up as a nickname.
    if (text.starts_with(kAgentMentionPrefix)) {
      NV_TRY(Mention mention,
             agent_mention(s, room, std::string_view(text).substr(kAgentMentionPrefix.size())));
      mentions.push_back(std::move(mention));
    } else {
      NV_TRY(std::string person, commands::member_name_check(s, room, text));
      mentions.push_back(Mention{Mention::Person{std::move(person)}});
    }
  }
  return mentions;
}

}  // namespace nolvane::app::rows
