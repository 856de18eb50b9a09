// Drops this computer's presence for agents whose record is gone or marked
// deleted: the client and its session, the setup here and the three store
// files. A step of each background-loop cycle, under the state lock.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "app/state.h"

namespace nolvane::app::agents {

// A failure text, none when the agents were in order. An agent whose client
// is out of agent_clients (with the upkeep or an answering task) is passed
// over this cycle, so no file is unlinked under an open connection.
std::optional<std::string> forget_removed_agents(CoreState& state, const std::filesystem::path& profile);

// What this run holds of one agent: its client, session, back-off, errors,
// announcement and provider statements.
void forget_agent_in_memory(CoreState& state, const std::string& agent);

}  // namespace nolvane::app::agents
