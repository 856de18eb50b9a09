/*
 * Builds the list of agents in a room from stored members, roles, ready agents and provider
 * statements, and adds or removes an agent through the relay. The list merges an agent's
 * identities into one row, and own agents take a longer path through their record, setup and Test.
 * Adding and removing both start by connecting this device, then collect the identities to act on,
 * then lend the relay client out for the call. A store pointer taken before a lending is not used
 * after it. Success ends in changed_null, which releases the lock before it announces the change.
 */
#include "app/commands/room_agents.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/agents/sessions.h"
#include "app/answering/run_notes.h"
#include "app/answering/status.h"
#include "app/commands/room_messages.h"
#include "app/commands/room_settings.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/errors/scrub.h"
#include "app/loop/published_agents.h"
#include "app/rows/names.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "core/agent/records.h"
#include "core/agent/store_readers.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/ops/remove_leave.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;

std::string members_failure(std::string_view room, const core::store::StoreError& error) {
  return fmt::format("the members of {} could not be read: {}", room, error.message());
}

// The own agent's row: named from its record, warned by its setup here.
expected<rows::RoomAgentView, std::string> own_row(const core::store::Store& store, std::string_view room,
                                                   std::string_view agent, std::size_t others,
                                                   const AgentTargets& targets) {
  // Two layers again: a failed read ends the row, while a missing record is a normal answer and
  // leaves the pointer below null. A deleted record counts as missing.
  auto record = core::agent::read_agent_record(store, agent);
  if (!record) return unexpected(std::move(record.error().text));
  const core::agent::AgentRecord* live = *record && !(*record)->deleted ? &**record : nullptr;
  rows::RoomAgentView row;
  if (live == nullptr) {
    row.name = "my agent";
  } else {
    // The labels of all the record's rooms are handed over, and agent_label_in_room picks by room:
    // name Scout with label gardener in garden becomes "Scout · gardener".
    rows::AgentNameRecord named{live->name, false, {}};
    for (const auto& [id, entry] : live->rooms) named.labels.emplace(id, entry.label);
    row.name = rows::agent_label_in_room(named, room);
  }
  auto setup = core::agent::read_agent_setup(store, agent);
  if (!setup) return unexpected(std::move(setup.error().text));
  // Without a live record the room's default entry stands in, so the warnings are still worked out
  // from the setup.
  AgentWarnings warned = agent_warnings_in_room(*setup, agent_room_or_default(live, room), others);
  row.private_reason = std::move(warned.reach);
  row.warnings = std::move(warned.warnings);
  // The relay's ready list knows nothing of this computer's Test: a setup
  // changed or never tested here answers nothing, on its own or asked.
  NV_TRY(const bool tested, agent_tested_here(store, agent, *setup, targets));
  // An agent without a live record gets no "untested" warning, even though its Test was looked up
  // above. Inserting at the front keeps this warning ahead of those from the setup.
  if (live != nullptr && !tested) {
    row.warnings.insert(
        row.warnings.begin(),
        {"untested", "this agent needs a Test on this computer; until then it answers nothing"});
  }
  row.owner = true;
  row.can_remove = true;
  return row;
}

// The shared end of a change that succeeded. It takes the caller's own lock and leaves it
// released, so nothing in the state may be touched through it afterwards.
CommandResult changed_null(AppHandle& app, CoreLock& lock) {
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

// This device connected, its store and its identity: the start of every
// room change here.
struct ConnectedStore {
  // Borrowed from the state, not owned. It holds until the client is next lent out, after which
  // the store must be fetched again.
  core::store::Store* store = nullptr;
  std::string me;
};
// Connecting comes first, and the store and identity are read afterwards; the first step to fail
// gives the error. The caller must already hold the lock.
expected<ConnectedStore, std::string> connected_store(CoreLock& lock) {
  if (auto connected = commands::connect_this_device(lock); !connected) return unexpected(connected.error());
  NV_TRY(core::store::Store * store, commands::store_of_state(*lock));
  NV_TRY(std::string me, commands::require_identity(*store));
  return ConnectedStore{store, std::move(me)};
}

// The agents of this person among the room's members; none when they cannot be read.
std::vector<std::string> own_agents_in_room(const core::store::Store& store, std::string_view room) {
  // Failures are dropped here because room_agent_rows makes the same two reads later and reports
  // them. An agent that runs on two computers appears twice in the result.
  auto me = commands::require_identity(store);
  auto members = core::store::room_members(store, room);
  std::vector<std::string> out;
  if (!me || !members) return out;
  for (const std::string& identity : *members) {
    auto parsed = proto::parse_identity(identity);
    if (parsed && parsed->is_agent() && parsed->person() == *me) out.push_back(parsed->agent()->agent);
  }
  return out;
}

}  // namespace

expected<std::vector<rows::RoomAgentView>, std::string> room_agent_rows(
    const core::store::Store& store, std::string_view room, const std::vector<std::string>& published,
    const AgentTargets& targets) {
  NV_TRY(const std::string me, commands::require_identity(store));
  NV_TRY(const core::store::RoomRoles roles, commands::roles_unknown_text(store, room));
  const commands::Role role = commands::role_of_person(roles, me);
  // Decides can_remove for other people's agents only; own_row sets it for an own agent whatever
  // this person's role is.
  const bool manager = role == commands::Role::Owner || role == commands::Role::Admin;
  auto people = commands::people_of_room(store, room);
  if (!people) return unexpected(fmt::format("the people of {} could not be read: {}", room, people.error()));
  // Counts people, not identities: a room with this person and one other gives 1, however many
  // computers and agents they have. Alone in the room it is 0, and the warning about others
  // reaching private things falls away.
  const std::size_t others =
      static_cast<std::size_t>(std::ranges::count_if(*people, [&](const std::string& p) { return p != me; }));
  auto members = core::store::room_members(store, room);
  if (!members) return unexpected(members_failure(room, members.error()));
  const std::set<std::string> member_set(members->begin(), members->end());
  auto ready = core::store::ready_agents(store, room);
  if (!ready) {
    return unexpected(
        fmt::format("the ready agents of {} could not be read: {}", room, ready.error().message()));
  }
  // Stays empty when no ready list is stored, so no row then claims that its agent can answer now.
  std::set<std::string> ready_set;
  if (*ready) ready_set.insert((*ready)->agents.begin(), (*ready)->agents.end());
  auto stated = core::store::room_agent_providers(store, room);
  if (!stated) {
    return unexpected(
        fmt::format("the stated providers of {} could not be read: {}", room, stated.error().message()));
  }

  std::vector<rows::RoomAgentView> rows;
  // Keyed by person and agent id together, because two people may each have an agent with the same
  // id. Scout on desk and on laptop gives one pair, so the second identity is skipped.
  std::set<std::pair<std::string, std::string>> seen;
  for (const std::string& identity : *members) {
    auto parsed = proto::parse_identity(identity);
    // A member that cannot be parsed is passed over like a person's device; it does not fail the
    // list.
    if (!parsed || !parsed->is_agent()) continue;
    const std::string& person = parsed->person();
    const std::string& agent = parsed->agent()->agent;
    if (!seen.emplace(person, agent).second) continue;
    rows::RoomAgentView row;
    if (person == me) {
      NV_TRY(row, own_row(store, room, agent, others, targets));
      // Set after own_row, which replaces the whole row. Another person's row keeps the default,
      // since the published list covers this person's agents only.
      row.missing_keys = core::agent::agent_identity_in_list(published, member_set, person, agent);
    } else {
      NV_TRY(const PersonName owner, person_display_name(store, room, person));
      row.name = "Bot " + owner.name;
      row.can_remove = manager;
    }
    row.id = agent;
    // The ready list names an agent as person/agent without a computer, so one entry speaks for
    // all of its identities.
    row.can_answer_now = ready_set.contains(person + "/" + agent);
    std::vector<core::store::AgentProviderRow> own_statements;
    for (const core::store::AgentProviderRow& statement : *stated) {
      // Statements are stored by identity, one per computer, so those of this agent are gathered
      // first and made into one text.
      if (proto::is_agent_identity_of(statement.identity, person, agent)) own_statements.push_back(statement);
    }
    row.providers = commands::agent_provider_text(own_statements);
    rows.push_back(std::move(row));
  }
  // Compares bytes, so capitals come before small letters: "Bot bo.001", "Scout", "my agent". Rows
  // with equal names keep the order of the members.
  std::ranges::stable_sort(
      rows, [](const rows::RoomAgentView& a, const rows::RoomAgentView& b) { return a.name < b.name; });
  return rows;
}

// Changes the rows in place and expects their names to be set already, since the failure sentence
// uses them.
void add_run_notes(std::vector<rows::RoomAgentView>& rows, std::string_view room,
                   const std::map<std::string, AgentRunNote>& notes) {
  for (rows::RoomAgentView& row : rows) {
    auto note = notes.find(row.id);
    // Notes are keyed by agent id alone, so the owner check keeps a note off another person's
    // agent that has the same id.
    if (!row.owner || note == notes.end()) continue;
    // The two notes are independent: an agent may show an earlier failure and a run still going
    // on. The cause is scrubbed before it reaches the row.
    if (note->second.failed)
      row.run_failed = answering::could_not_answer_words(row.name, scrub_error_text(*note->second.failed));
    if (note->second.running_room == room)
      row.still_answering_at = answering::still_answering_at(note->second);
  }
}

CommandResult room_agents_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  return with_agent_targets(
      *app.state.core(), [&](const core::store::Store& store) { return own_agents_in_room(store, room); },
      [&](CoreLock& lock, const AgentTargets& targets) -> CommandResult {
        // Through the reader while the client is lent to a command.
        auto read = commands::read_store(*lock);
        if (!read) return command_failure(read.error());
        const core::store::Store* const store = &read->get();
        // What the loop kept from the directory: no relay is asked here.
        auto published = core::store::own_published_agents(*store);
        if (!published)
          return command_failure("the own agents could not be read: " + published.error().message());
        auto rows = room_agent_rows(*store, room, published->value_or(std::vector<std::string>()), targets);
        if (!rows) return command_failure(rows.error());
        // Read under the lock because the notes are part of the shared state.
        add_run_notes(*rows, room, lock->agent_run_notes);
        // Another computer may have published an agent since the connect;
        // the refresh's `changed` brings it here.
        if (lock->device) refresh_published_agents_when_due(app, *lock);
        // The rows are copies of their own by now, so writing them out as JSON need not hold up
        // others who wait for the state.
        lock.unlock();
        return Reply::written(rows::to_json(*rows));
      },
      true);
}

CommandResult add_agent_to_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& id = args.string("id");
  // Refused before the lock and the connect, so a malformed id costs no wait and no relay call.
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  CoreLock lock = lock_app_state(*app.state.core());
  auto ready = connected_store(lock);
  if (!ready) return command_failure(ready.error());
  // Points into `ready`, which lives to the end of the function, so it stays good across the
  // lending; the store pointer beside it does not.
  const std::string* const me = &ready->me;
  auto lent = over_lent_client(
      lock, [&](core::net::RelayClient& client) { return core::net::look_up_person_devices(client, *me); });
  // The lending failed, so nothing was asked of the directory; the check below handles an answer
  // that is itself a failure.
  if (!lent) return command_failure(lent.error());
  auto& listed = *lent;
  if (!listed) {
    return command_failure(commands::relay_failure_text(
        *lock, listed.error(),
        "the directory could not be asked for this agent's keys: " + listed.error().to_string(),
        Wording::kNames));
  }
  // Collects one identity for each computer that published this agent, so with desk and laptop
  // listed both join the room in a single call.
  std::vector<std::string> keys;
  for (const std::string& identity : *listed) {
    if (proto::is_agent_identity_of(identity, *me, id)) keys.push_back(identity);
  }
  // The client came back, maybe over another store.
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  // The answer is kept for all of this person's agents, not just this one, and before the check
  // for keys. A failed write is only logged, since the add does not depend on it.
  if (auto kept = core::store::set_own_published_agents(**store, agents_of_person(*listed, *me)); !kept)
    spdlog::warn("the own agents could not be kept: {}", kept.error().message());
  if (keys.empty())
    return command_failure("this agent has no keys in the directory yet; set it up on this computer first");
  auto added = over_lent_client(
      lock, [&](core::net::RelayClient& client) { return core::net::add_members(client, room, keys); });
  if (!added) return command_failure(added.error());
  if (!*added) {
    return command_failure(commands::relay_failure_text(
        *lock, added->error(), "the agent could not be added to the room: " + added->error().to_string(),
        Wording::kNames));
  }
  // Marked only after the relay took the agent in, and before changed_null gives up the lock that
  // guards this state.
  lock->agents_to_announce.insert(id);
  return changed_null(app, lock);
}

CommandResult remove_agent_from_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  CoreLock lock = lock_app_state(*app.state.core());
  auto ready = connected_store(lock);
  if (!ready) return command_failure(ready.error());
  // Used for the members and roles below, all read before the client is lent out.
  core::store::Store* const store = ready->store;
  const std::string* const me = &ready->me;
  auto members = core::store::room_members(*store, room);
  if (!members) return command_failure(members_failure(room, members.error()));
  // Splits the identities with this id by whose they are. If this person has some in the room,
  // only those are removed, and another person's agent with the same id stays.
  std::vector<std::string> own, others;
  for (const std::string& identity : *members) {
    auto parsed = proto::parse_identity(identity);
    if (!parsed || !parsed->is_agent() || parsed->agent()->agent != id) continue;
    (parsed->person() == *me ? own : others).push_back(identity);
  }
  // The row offers Remove on another person's agent to the room's owner and
  // admins; the members' chains refuse the removal from anyone else.
  if (own.empty() && !others.empty()) {
    auto roles = commands::roles_unknown_text(*store, room);
    if (!roles) return command_failure(roles.error());
    // For a plain member `own` stays empty, and the command ends below without asking the relay.
    const commands::Role role = commands::role_of_person(*roles, *me);
    if (role == commands::Role::Owner || role == commands::Role::Admin) own = std::move(others);
  }
  // Succeeds without `changed`, because the room is as it was. Removing the same agent twice
  // therefore gives no error the second time.
  if (own.empty()) {
    lock.unlock();
    return CommandResult(std::in_place, nullptr);
  }
  // Every identity found goes in one call, so an agent on two computers is not taken out one
  // computer at a time.
  auto removed = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::remove_member_on_relay(client, room, own);
  });
  if (!removed) return command_failure(removed.error());
  if (!*removed) {
    return command_failure(commands::relay_failure_text(
        *lock, removed->error(),
        "the agent could not be removed from the room: " + removed->error().to_string(), Wording::kNames));
  }
  return changed_null(app, lock);
}

}  // namespace nolvane::app::agents
