// Keeps each agent session of this computer connected and synced: a
// connect when its client needs one (with back-off), a sync when a notice
// asks for one. A pass its notices start reads and confirms the rooms they
// named; the sweep of every room runs at the agent's first pass, after its
// connect or a new client, and otherwise at most once kSweepEvery on a
// pass that starts anyway (agent_sweeps, core::net::SweepTimes). A client
// is taken out of agent_clients into agents_in_upkeep for the network work,
// which runs without the state lock.
#pragma once

#include "app/support/app_handle.h"

namespace nolvane::app::agents {

// A step of each background-loop cycle. A connect failure is reported once
// per series ("an agent could not sign in: …"), a sync failure once per new
// text ("an agent's rooms could not be read: …"); both are kept in
// agent_errors. A client whose claim was taken away meanwhile (its agent
// left agents_in_upkeep, or another client took its place) is dropped, not
// put back.
void upkeep_agent_sessions(AppHandle& app);

}  // namespace nolvane::app::agents
