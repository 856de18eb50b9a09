/*
 * Finds an agent's store files, tells which agents this computer holds, and reports them to the
 * relay. A held agent stands in the client map, the upkeep set or the in-use set, and the queries
 * read all three, so an agent whose client is lent out still counts. send_set_agents sends the
 * union of the three. AgentClaim puts agents into the in-use set for as long as it lives, while
 * the running marks are a set of their own.
 */
#include "app/agents/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "app/support/lending.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "proto/identity.h"

namespace nolvane::app::agents {

expected<std::filesystem::path, std::string> agent_store_path(const std::filesystem::path& profile,
                                                              std::string_view agent) {
  if (!proto::is_agent_id(agent)) return unexpected(std::string(kNoSuchAgent));
  return profile / "agents" / (std::string(agent) + ".db");
}

std::vector<std::filesystem::path> agent_store_files(const std::filesystem::path& store_path) {
  // += extends the file name itself, where / would add a folder level: 0123456789ab.db becomes
  // 0123456789ab.db-wal.
  std::filesystem::path wal = store_path;
  wal += "-wal";
  std::filesystem::path shm = store_path;
  shm += "-shm";
  return {store_path, wal, shm};
}

expected<void, std::string> remove_agent_file(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::remove(path, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    return unexpected(fmt::format("{} could not be removed: {}", path.string(), error.message()));
  }
  return {};
}

bool setup_matches_fingerprint(const core::agent::AgentSetup& setup, std::string_view fingerprint) {
  return core::agent::agent_setup_fingerprint(setup) == fingerprint;
}

bool holds_agent_session(const CoreState& state, std::string_view agent) {
  const std::string id(agent);
  return state.agent_clients.contains(id) || state.agents_in_upkeep.contains(id) ||
         state.agents_in_use.contains(id);
}

std::vector<std::string> agents_run_here(const CoreState& state) {
  std::vector<std::string> ids;
  for (const auto& [id, client] : state.agent_clients) ids.push_back(id);
  ids.insert(ids.end(), state.agents_in_upkeep.begin(), state.agents_in_upkeep.end());
  ids.insert(ids.end(), state.agents_in_use.begin(), state.agents_in_use.end());
  // An agent can stand in more than one of the three places. unique drops only equal neighbours,
  // so the sort has to come first.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

namespace {

expected<void, std::string> set_agents_request(core::net::RelayClient& client, json::Array list) {
  json::Value body;
  body.set("agents", json::Value(std::move(list)));
  auto answer = client.request("setAgents", std::move(body));
  if (!answer) return unexpected(answer.error().to_string());
  if (answer->err) return unexpected(*answer->err);
  if (answer->refused) return unexpected(*answer->refused);
  return {};
}

json::Array run_here_list(const CoreState& state) {
  json::Array list;
  for (std::string& id : agents_run_here(state)) list.emplace_back(std::move(id));
  return list;
}

}  // namespace

expected<void, std::string> send_set_agents(CoreLock& lock) {
  // Built before the lock is let go, so a change made while the relay answers is not in this list.
  json::Array list = run_here_list(*lock);
  auto sent = over_lent_client(
      lock, [&](core::net::RelayClient& client) { return set_agents_request(client, std::move(list)); });
  // There are two layers of failure: the outer one comes from lending the client, the inner one
  // from the request itself.
  if (!sent) return unexpected(std::move(sent.error()));
  return std::move(*sent);
}

// An agent that was already held does not enter agents_, so release() cannot drop another holder's
// mark. The constructor that takes an agent ignores this answer; a caller who needs it calls
// add().
bool AgentClaim::add(std::string agent) {
  if (!lock_->agents_in_use.insert(agent).second) return false;
  agents_.push_back(std::move(agent));
  return true;
}

void AgentClaim::release() {
  for (const std::string& agent : agents_) lock_->agents_in_use.erase(agent);
  // Emptying the list lets the destructor run after an explicit release() without erasing marks
  // that others have made since.
  agents_.clear();
}

bool mark_agent_running(SharedCore& core, std::string_view agent) {
  CoreLock lock = lock_app_state(core);
  return lock->running_agents.emplace(agent).second;
}

void unmark_agent_running(SharedCore& core, std::string_view agent) {
  CoreLock lock = lock_app_state(core);
  lock->running_agents.erase(std::string(agent));
  // A claim that met the running agent waits for this to be made again.
  lock->work_waiting = true;
}

}  // namespace nolvane::app::agents
