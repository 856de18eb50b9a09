// Telling the rooms which model provider each agent run by this computer
// answers with: one "provider" message per room the agent sits in through
// this computer (an outside agent: through any of its identities), posted by
// this device for the agents in agents_to_announce.
//
// A failing pass stops at the failing statement and keeps the set; the rooms
// that already got their statement are remembered per agent id
// (stated_provider_rooms), so the next pass states only the others. An id
// leaves the set, with its rooms, once all of its statements went out.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/app_handle.h"
#include "base/expected.h"

namespace nolvane::core::store {
class Store;
}  // namespace nolvane::core::store

namespace nolvane::app::agents {

struct ProviderStatement {
  std::string agent_id;
  std::string room;
  std::string agent;  // the agent's member identity in that room
  std::string provider;
  std::optional<std::string> model;  // none when blank
  bool outside = false;
  bool operator==(const ProviderStatement&) const = default;
};

// The statements due for `agents`, by agent id, then rooms in creation order,
// then members in order. A missing or deleted record, or no provider word,
// gives none. Reads only; an empty set reads nothing.
[[nodiscard]] expected<std::vector<ProviderStatement>, std::string> list_provider_statements(
    const core::store::Store& store, std::string_view person, std::string_view device_part,
    const std::set<std::string>& agents);

// One pass under the state lock, held across every flush; nothing while the
// connection is down or nothing is due. A failure is reported once until a
// pass succeeds or another failure comes.
void state_agent_providers(AppHandle& app);

}  // namespace nolvane::app::agents
