// The agent commands of this computer's agents screen: the account's agent
// records (create_agent, rename_agent) and an agent's setup here
// (agent_setup, set_agent_setup, which signs the agent in on this computer
// when it holds no session here). Each checks its arguments, an agent id
// among them, before it takes the state lock.
#pragma once

#include <string>
#include <string_view>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/agent/record.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::agents {

// The record of an agent that exists and is not deleted: the reader's text,
// "no such agent" or "this agent was deleted".
[[nodiscard]] expected<core::agent::AgentRecord, std::string> live_record(const core::store::Store& store,
                                                                          std::string_view agent);

CommandResult create_agent_body(AppHandle& app, const CommandArgs& args);
CommandResult rename_agent_body(AppHandle& app, const CommandArgs& args);
CommandResult agent_setup_body(AppHandle& app, const CommandArgs& args);
CommandResult set_agent_setup_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
