// Outside agents: an agent of the account that another program (the
// connector) runs with a key of its own. Adding one writes its record marked
// outside, vouches for the connector's key under a new agent identity and
// publishes it; this computer makes no client, setup or store file for it.
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::agents {

CommandResult add_outside_agent_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
