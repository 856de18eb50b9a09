/*
 * Clears what this computer holds for agents whose record is marked deleted. Candidates come from
 * the clients in memory and the store files on disk, are checked against the records, and then
 * lose their state in memory, local settings and files, in that order. The caller's CoreState is
 * changed in place.
 */
#include "app/agents/removal.h"

#include <algorithm>
#include <system_error>
#include <vector>

#include "app/agents/sessions.h"
#include "core/agent/store_readers.h"
#include "core/agent/tested_paths.h"
#include "core/net/store_adapter.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

// The keys of agent_clients and the agent ids of "<id>.db" files in the
// agents folder, by bytes, once each; an unreadable folder adds nothing.
std::vector<std::string> known_agents(const CoreState& state, const std::filesystem::path& folder) {
  std::vector<std::string> ids;
  for (const auto& [id, client] : state.agent_clients) ids.push_back(id);
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    const std::filesystem::path& path = entries->path();
    // The companion files "<id>.db-wal" and "<id>.db-shm" have other extensions, so an agent is
    // found by its main file alone.
    if (path.extension() != ".db") continue;
    const std::string stem = path.stem().string();
    if (proto::is_agent_id(stem)) ids.push_back(stem);
  }
  // An agent with both a client and a file is listed twice, and std::unique drops only neighbours,
  // so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace

void forget_agent_in_memory(CoreState& state, const std::string& agent) {
  state.agent_clients.erase(agent);
  state.agents_with_session.erase(agent);
  state.agent_backoff.erase(agent);
  state.agent_sweeps.erase(agent);
  state.agent_errors.erase(agent);
  state.agent_run_notes.erase(agent);
  state.agents_to_announce.erase(agent);
  state.stated_provider_rooms.erase(agent);
}

std::optional<std::string> forget_removed_agents(CoreState& state, const std::filesystem::path& profile) {
  const std::vector<std::string> known = known_agents(state, profile / "agents");
  if (known.empty() || !state.device) return std::nullopt;
  auto store = core::net::store_of(*state.device, "forgetting removed agents");
  if (!store) return std::nullopt;
  // Ids are gathered before anything is removed, so an unreadable record ends the step with all
  // agents untouched.
  std::vector<std::string> gone;
  for (const std::string& id : known) {
    auto record = core::agent::read_agent_record(**store, id);
    if (!record) return record.error().text;
    // Only a record marked deleted removes an agent; an absent one may not
    // have reached this computer yet.
    if (*record && (*record)->deleted) gone.push_back(id);
  }
  for (const std::string& id : gone) {
    if (state.agents_in_upkeep.contains(id) || state.agents_in_use.contains(id)) continue;
    // The client goes first and the files last. If removing a setting fails, the \"<id>.db\" file
    // is still there, so the next cycle finds the agent again and retries.
    forget_agent_in_memory(state, id);
    if (auto removed =
            core::store::remove_local_setting(**store, std::string(core::agent::kAgentSetupPrefix) + id);
        !removed) {
      return "a removed agent's setup could not be removed: " + removed.error().message();
    }
    if (auto forgot = core::agent::forget_tested_paths(**store, id); !forgot) return forgot.error();
    auto path = agent_store_path(profile, id);
    if (!path) return path.error();
    for (const std::filesystem::path& file : agent_store_files(*path)) {
      if (auto done = remove_agent_file(file); !done) return done.error();
    }
  }
  return std::nullopt;
}

}  // namespace nolvane::app::agents
