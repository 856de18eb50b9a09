// This computer's presence for the account's agents, the small steps the
// sign-in, the upkeep, the Test and the deletion share: where an agent's
// store lives, which agents this computer runs, telling the relay, and the
// running marks that keep one agent from running twice at once.
//
// Functions taking CoreState run with the state lock held by the caller;
// the marks take the lock themselves for one test-and-change.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "base/expected.h"
#include "core/agent/records.h"

namespace nolvane::app::agents {

inline constexpr std::string_view kNoSuchAgent = "no such agent";

// profile/agents/<id>.db; "no such agent" for anything but an agent id, so
// no outside text ever becomes part of a path.
[[nodiscard]] expected<std::filesystem::path, std::string> agent_store_path(
    const std::filesystem::path& profile, std::string_view agent);

// The store file and its "-wal" and "-shm" companions.
std::vector<std::filesystem::path> agent_store_files(const std::filesystem::path& store_path);

// A file that does not exist counts as removed; any other failure gives
// "{path} could not be removed: {cause}".
[[nodiscard]] expected<void, std::string> remove_agent_file(const std::filesystem::path& path);

bool setup_matches_fingerprint(const core::agent::AgentSetup& setup, std::string_view fingerprint);

// True while this computer holds a session for the agent: its client is in
// agent_clients, or out of it with the upkeep or an answering task.
bool holds_agent_session(const CoreState& state, std::string_view agent);

// The agents this computer runs: the ids of agent_clients, agents_in_upkeep
// and agents_in_use, by bytes, without repeats.
std::vector<std::string> agents_run_here(const CoreState& state);

// "setAgents" with agents_run_here, from a command holding `lock`, over this
// device's client lent out (over_lent_client) with the lock let go while the
// relay answers. A relay failure gives its text; an answer with `err` gives
// it, one with only `refused` gives that word.
[[nodiscard]] expected<void, std::string> send_set_agents(CoreLock& lock);

// Agents held (agents_in_use) while a command asks the relay with the lock
// let go, so that nothing signs them in, runs or deletes them meanwhile.
// Made, added to and ended with `lock` held; drops only the marks it made.
class AgentClaim {
 public:
  explicit AgentClaim(CoreLock& lock) : lock_(lock) {}
  AgentClaim(CoreLock& lock, std::string agent) : lock_(lock) { add(std::move(agent)); }
  AgentClaim(const AgentClaim&) = delete;
  AgentClaim& operator=(const AgentClaim&) = delete;
  ~AgentClaim() { release(); }

  // False when the agent was held already.
  bool add(std::string agent);
  void release();

 private:
  CoreLock& lock_;
  std::vector<std::string> agents_;
};

// True when the agent was not marked and is now; false when it was already.
bool mark_agent_running(SharedCore& core, std::string_view agent);
// Also sets work_waiting: the answering work backs off from a running agent
// and claims its request again once it is free.
void unmark_agent_running(SharedCore& core, std::string_view agent);

}  // namespace nolvane::app::agents
