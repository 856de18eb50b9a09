// delete_agent: deletes one of the account's agents everywhere this computer
// reaches, in this order: its identities leave each room (one removal per
// room), its record becomes the deletion mark, this computer forgets it (its
// client, its setup and its three store files), the relay hears which agents
// run here (a failure only reported), and each of its identities the
// directory lists is withdrawn. What a failed run did stays done; a repeat
// completes the rest.
//
// While the upkeep or an answering task has the agent's client out, the
// command waits for it, letting go of the state lock between looks, and then
// holds the lock to the end: no store file is unlinked under an open
// connection and no client of the deleted agent comes back.
#pragma once

#include "app/support/command_context.h"

namespace nolvane::app::agents {

CommandResult delete_agent_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
