/*
 * Carries out an agent's deletion as two rounds of relay requests with a local clean-up between
 * them. The first round takes the agent's identities out of the rooms and then writes the deletion
 * mark; the second withdraws its keys from the directory. Both rounds run through over_lent_client
 * on a client lent out of the shared state, so the client and store are looked up again before the
 * clean-up uses them. An AgentClaim covers the first round and the clean-up. A failing step ends
 * the run with its own text, except the notice of which agents run here.
 */
#include "app/commands/delete_agent.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/agents/removal.h"
#include "app/agents/sessions.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "core/agent/record.h"
#include "core/agent/store_readers.h"
#include "core/agent/tested_paths.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/remove_leave.h"
#include "core/ops/settings_ops.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {

namespace {

using commands::connect_this_device;
using commands::lent_failure_text;
using commands::LentFailure;
using commands::store_or_busy_error;

// The pause between two looks at the agent's client: at most about twenty looks a second.
constexpr std::chrono::milliseconds kClientLook{50};

// The lock once neither the upkeep nor an answering task has the agent's
// client out; none once the program quits.
std::optional<CoreLock> lock_when_agent_home(AppHandle& app, const std::string& agent) {
  // Each pass takes the lock afresh and returns it still held when both sets lack the agent, so
  // the caller works on the very state that was checked. Otherwise the lock is let go before the
  // sleep, because the sets can only change under it.
  for (;;) {
    CoreLock lock = lock_app_state(*app.state.core());
    if (!lock->agents_in_upkeep.contains(agent) && !lock->agents_in_use.contains(agent)) return lock;
    lock.unlock();
    if (!app.pools.sleep_for(kClientLook)) return std::nullopt;
  }
}

CommandResult failure(std::string text) { return unexpected(ui_error(std::move(text))); }

CommandResult relay_failure(CoreState& state, LentFailure step) {
  return failure(lent_failure_text(state, std::move(step), Wording::kNames));
}

// Room id → the agent's member identities there, by room id.
expected<std::map<std::string, std::vector<std::string>>, std::string> removal_plan(
    const core::store::Store& store, std::string_view person, std::string_view agent) {
  // A room gets its entry at the first match, so rooms without the agent cost no relay request:
  // with two of its identities in r1 and none in r2, the plan holds r1 alone, with both. An agent
  // in no room gives an empty plan, which is no error.
  auto rooms = core::store::room_ids(store);
  if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
  std::map<std::string, std::vector<std::string>> plan;
  for (const std::string& room : *rooms) {
    auto members = core::store::room_members(store, room);
    if (!members) return unexpected("the agents of a room could not be read: " + members.error().message());
    for (const std::string& member : *members) {
      if (proto::is_agent_identity_of(member, person, agent)) plan[room].push_back(member);
    }
  }
  return plan;
}

}  // namespace

CommandResult delete_agent_body(AppHandle& app, const CommandArgs& args) {
  const std::string& agent = args.string("id");
  // Only an agent id ever reaches a setting name or a path.
  if (!proto::is_agent_id(agent)) return failure(std::string(kNoSuchAgent));
  std::optional<CoreLock> home = lock_when_agent_home(app, agent);
  if (!home) return failure(std::string(kQuitting));
  CoreLock& lock = *home;
  // Kept from the upkeep and the answering tasks while the relay's answers
  // are waited for with the lock let go.
  AgentClaim claim(lock, agent);
  if (auto connected = connect_this_device(lock); !connected) return failure(connected.error());
  auto client = store_or_busy_error(*lock);
  if (!client) return failure(client.error());
  auto store = core::net::store_of(**client, "deleting an agent");
  if (!store) return failure(store.error().to_string());
  auto own = core::net::require_own_identity(**store);
  if (!own) return failure(own.error().to_string());
  const std::string person(proto::person_of(own->identity));

  auto record = core::agent::read_agent_record(**store, agent);
  if (!record) return failure(record.error().text);
  // Only a missing record is refused. One already marked deleted passes, so a run that failed
  // after the mark can be repeated to its end.
  if (!*record) return failure(std::string(kNoSuchAgent));
  auto plan = removal_plan(**store, person, agent);
  if (!plan) return failure(plan.error());

  // The mark is put only after the removal in every planned room has succeeded; the first failure
  // ends the round and leaves the record unmarked.
  auto marked = over_lent_client(lock, [&](core::net::RelayClient& lent) -> expected<void, LentFailure> {
    for (const auto& [room, identities] : *plan) {
      if (auto removed = core::net::remove_member_on_relay(lent, room, identities); !removed) {
        return unexpected(LentFailure{
            "the agent's keys could not be removed from " + room + ": " + removed.error().to_string(),
            removed.error()});
      }
    }
    json::Value mark;
    mark.set("deleted", true);
    if (auto put = core::net::put_setting(lent, std::string(core::agent::kAgentRecordPrefix) + agent, mark);
        !put) {
      return unexpected(
          LentFailure{"the agent could not be marked deleted: " + put.error().to_string(), put.error()});
    }
    return {};
  });
  // The result has two layers: the outer error comes from the lending itself, the inner one from a
  // step of the round, which brings its NetError along for the wording.
  if (!marked) return failure(marked.error());
  if (!*marked) return relay_failure(*lock, std::move(marked->error()));

  // Has to come before the files are unlinked, while the agent's client may still have them open.
  forget_agent_in_memory(*lock, agent);
  client = store_or_busy_error(*lock);
  if (!client) return failure(client.error());
  store = core::net::store_of(**client, "deleting an agent");
  if (!store) return failure(store.error().to_string());
  // The setup is a setting of this computer only, so it is removed straight from the store,
  // whereas the record's mark went through the relay.
  if (auto removed =
          core::store::remove_local_setting(**store, std::string(core::agent::kAgentSetupPrefix) + agent);
      !removed) {
    return failure("the agent's setup could not be removed: " + removed.error().message());
  }
  if (auto forgot = core::agent::forget_tested_paths(**store, agent); !forgot) return failure(forgot.error());
  auto path = agent_store_path(app.state.profile(), agent);
  if (!path) return failure(path.error());
  // Stops at the first file that cannot be removed, with the agent already marked and forgotten in
  // memory.
  for (const std::filesystem::path& file : agent_store_files(*path)) {
    if (auto done = remove_agent_file(file); !done) return failure(done.error());
  }
  // Its files are gone: the relay is told it runs here no more.
  claim.release();
  if (auto told = send_set_agents(lock); !told) {
    hook::report_error(readable_if_open(
        *lock, "the relay could not be told which agents this computer runs: " + told.error(),
        Wording::kNames));
  }

  auto unpublished = over_lent_client(lock, [&](core::net::RelayClient& lent) -> expected<void, LentFailure> {
    // The directory is asked instead of reusing the plan, which knows only identities that are
    // members of a room in the local store.
    auto listed = core::net::look_up_person_devices(lent, person);
    if (!listed) {
      return unexpected(
          LentFailure{"the directory could not be asked for this agent's keys: " + listed.error().to_string(),
                      listed.error()});
    }
    for (const std::string& identity : *listed) {
      // The list is the person's, not the agent's: without this test the keys of their computers
      // and other agents would be withdrawn too.
      if (!proto::is_agent_identity_of(identity, person, agent)) continue;
      json::Value body;
      body.set("identity", identity);
      auto answered = lent.request("unpublish", std::move(body));
      // Folds a request that got no answer and an answer that is a refusal into one NetError, so
      // both end the round alike.
      expected<json::Value, core::net::NetError> payload =
          answered ? std::move(*answered).ok_payload() : unexpected(answered.error());
      if (!payload) {
        return unexpected(
            LentFailure{"the agent's key " + identity +
                            " could not be removed from the directory: " + payload.error().to_string(),
                        payload.error()});
      }
    }
    return {};
  });
  if (!unpublished) return failure(unpublished.error());
  if (!*unpublished) return relay_failure(*lock, std::move(unpublished->error()));
  note_dead_connection(*lock);
  // Let go first, so that whoever reacts to the event need not wait for this command's lock. A run
  // that failed has returned earlier and emits nothing.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value(nullptr);
}

}  // namespace nolvane::app::agents
