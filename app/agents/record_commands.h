// The agent commands of this computer's agents screen: the account's agent
// records (create_agent, rename_agent) and an agent's setup here
// (agent_setup, set_agent_setup, which signs the agent in on this computer
// when it holds no session here). Each checks its arguments, an agent id
// among them, before it takes the state lock.
#pragma once

#include "app/commands/app_handle.h"
#include "app/shell/dispatch.h"

namespace nolvane::app::agents {

CommandResult create_agent_body(AppHandle& app, const CommandArgs& args);
CommandResult rename_agent_body(AppHandle& app, const CommandArgs& args);
CommandResult agent_setup_body(AppHandle& app, const CommandArgs& args);
CommandResult set_agent_setup_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
