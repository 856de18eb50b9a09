// Signing an agent in on this computer: its own store in the profile's
// "agents" folder, its identity vouched for by the account key and
// published, its own relay client, key packages, the rooms it sits in
// through another computer, and a first sync. Runs with the state lock held
// and lets it go for the relay steps: the vouching and the joins over this
// device's lent client, the agent's own steps with nothing lent.
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "base/expected.h"

namespace nolvane::app::agents {

// A part-way failure keeps what was made (the store file with its identity,
// the publication, rooms joined); a repeat reopens that store and keeps its
// identity and signature key. On success the client is in agent_clients,
// the agent in agents_with_session and agents_to_announce, and a failed
// first sync is kept in agent_errors. The store key is read without a
// prompt: a locked keyring fails with kStoreKeyLocked. Meanwhile the agent
// counts as held (agents_in_use).
[[nodiscard]] expected<void, std::string> agent_sign_in(const AppState& app, CoreLock& lock,
                                                        std::string_view agent);

}  // namespace nolvane::app::agents
