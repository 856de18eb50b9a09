// The agents the directory lists for this device's person, kept in the store
// (core::store::own_published_agents) so that the room screen's read of a
// room's agents asks no relay. The background loop refreshes the list after
// each connect, with the state lock let go while the answer is on its way.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/app_handle.h"

namespace nolvane::app {

// The agent identities of `person` among the listed identities, sorted.
std::vector<std::string> agents_of_person(std::vector<std::string> identities, std::string_view person);

// Asks the directory once and keeps what it lists; `changed` follows when
// the kept list changed. A lost connection, a replaced client or a failed
// answer keeps the old list.
void refresh_published_agents(AppHandle& app);

// How long a started refresh keeps the room screen's reads from starting another.
inline constexpr std::chrono::seconds kPublishedAgentsFresh{60};

// For the room screen's reads, under the state lock: starts the refresh on
// the task pool unless one runs or the last one started within
// kPublishedAgentsFresh, so that an agent another computer published since
// the connect shows after a while without a relay asked at every read.
void refresh_published_agents_when_due(AppHandle& app, CoreState& state);

}  // namespace nolvane::app
