/*
 * Builds the agents list as JSON and the view of a single answer draft. agents_body gives
 * with_agent_targets the ids of this computer's own agents, and agents_under_lock then joins
 * records, setups, kept errors, sessions and test results into rows while it holds the core lock.
 * The computers of each agent come from agents_computers, which agent_computers also uses for a
 * single agent. A failed read ends the whole answer with an error, so a list is never returned
 * with rows missing because of one.
 */
#include "app/commands/agent_list.h"

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "app/agents/sessions.h"
#include "app/agents/tested_here.h"
#include "app/answering/prepare.h"
#include "app/device.h"
#include "app/errors/scrub.h"
#include "app/rows/agent_rows.h"
#include "app/rows/json_writer.h"
#include "app/rows/list_shaping.h"
#include "app/support/guards.h"
#include "core/agent/providers.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::app::agents {

expected<std::vector<std::vector<std::string>>, std::string> agents_computers(
    const core::store::Store& store, std::string_view person, const std::vector<std::string>& agents,
    std::string_view device_part, const std::filesystem::path& profile) {
  // Keyed by agent id. The sets drop duplicates, so a device that sits in five rooms, or is this
  // computer and also a room member, counts once, and they hand the device parts on in sorted
  // order.
  std::map<std::string, std::set<std::string>, std::less<>> parts;
  for (const std::string& agent : agents) {
    // Indexing creates the entry even when no store file is found, so every requested agent has a
    // set that the room scan below can find.
    std::set<std::string>& held = parts[agent];
    if (auto path = agent_store_path(profile, agent)) {
      // The overload with an error code does not throw; a path that cannot be checked counts as
      // not being here.
      std::error_code error;
      if (std::filesystem::exists(*path, error)) held.emplace(device_part);
    }
  }
  auto rooms = core::store::room_ids(store);
  if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
  for (const std::string& room : *rooms) {
    auto members = core::store::room_members(store, room);
    if (!members) return unexpected("the members of a room could not be read: " + members.error().message());
    for (const std::string& member : *members) {
      auto identity = proto::parse_identity(member);
      // Members that do not parse as an identity are skipped rather than failing the list.
      if (!identity) continue;
      const proto::Identity::Agent* held = identity->agent();
      if (held == nullptr || held->person != person) continue;
      // A lookup with find keeps agents of this person that were not asked for out of the map;
      // indexing would add them.
      if (auto listed = parts.find(held->agent); listed != parts.end()) listed->second.insert(held->device);
    }
  }
  std::vector<std::vector<std::string>> out;
  out.reserve(agents.size());
  for (const std::string& agent : agents) {
    const std::set<std::string>& held = parts[agent];
    out.push_back(rows::device_rows(std::vector<std::string>(held.begin(), held.end())));
  }
  return out;
}

expected<std::vector<std::string>, std::string> agent_computers(const core::store::Store& store,
                                                                std::string_view person,
                                                                std::string_view agent,
                                                                std::string_view device_part,
                                                                const std::filesystem::path& profile) {
  // One agent in gives exactly one entry out, so front() below is valid even when that agent runs
  // nowhere and its entry is empty.
  NV_TRY(auto computers, agents_computers(store, person, {std::string(agent)}, device_part, profile));
  return std::move(computers.front());
}

expected<rows::DraftView, std::string> draft_view(const core::store::Store& store,
                                                  const core::answering::Draft& draft) {
  auto record = core::agent::read_agent_record(store, draft.agent);
  // Only a failed read stops here. A successful read can still hold no record, which the name
  // fallback below handles together with deleted records.
  if (!record) return unexpected(std::move(record.error().text));
  auto name = core::store::room_name(store, draft.room);
  if (!name) return unexpected("the room's name could not be read: " + name.error().message());
  rows::DraftView view;
  view.id = draft.id;
  view.agent = draft.agent;
  view.agent_name = *record && !(*record)->deleted ? (*record)->name : "your agent";
  view.room = draft.room;
  view.room_name = name->value_or("this room");
  view.text = draft.text;
  view.files = draft.files;
  view.warnings = draft.warnings;
  view.reply_to = draft.reply_to;
  view.model = draft.model;
  view.computer = draft.computer;
  view.why = draft.why;
  view.at = draft.at;
  NV_TRY(const std::string owner, answering::read_answering_identity(store));
  NV_TRY(view.agent_in_room, answering::agent_in_room(store, draft.room, draft.agent, owner));
  return view;
}

namespace {

// The agents this computer may run: the live ones that are not outside.
std::vector<std::string> own_agent_ids(const std::vector<core::agent::AgentRecord>& records) {
  std::vector<std::string> ids;
  for (const core::agent::AgentRecord& record : records) {
    if (!record.deleted && !record.outside) ids.push_back(record.id);
  }
  return ids;
}

CommandResult agents_under_lock(AppHandle& app, CoreLock& lock, const AgentTargets& targets) {
  // Through the reader while the client is lent to a command.
  auto read = commands::read_store(*lock);
  if (!read) return commands::command_failure(read.error());
  const core::store::Store* const store = &read->get();
  auto part = this_device_identity(*lock, *store);
  if (!part) return commands::command_failure(part.error());
  auto person = commands::require_identity(*store);
  if (!person) return commands::command_failure(person.error());
  auto records = core::agent::list_agent_records(*store);
  if (!records) return commands::command_failure(records.error().text);
  const std::string home = core::agent::home_folder();
  const std::vector<std::string> ids = own_agent_ids(*records);
  auto computers = agents_computers(*store, *person, ids, *part, app.state.profile());
  if (!computers) return commands::command_failure(computers.error());
  // Index into computers, which has entries only for the ids from own_agent_ids. The loop walks
  // the same records in the same order and advances it only for agents that are neither deleted
  // nor outside. With records own, outside, own, deleted, own, the three own rows take entries 0,
  // 1 and 2. A change to the filter in own_agent_ids must be matched by the skips in this loop, or
  // rows get another agent's computers.
  std::size_t next_computers = 0;
  std::vector<rows::AgentSummary> list;
  for (const core::agent::AgentRecord& record : *records) {
    if (record.deleted) continue;
    rows::AgentSummary row;
    row.id = record.id;
    row.name = record.name;
    row.per_minute = record.per_minute;
    // An outside agent's row is finished here, before any setup, session or test is looked up, and
    // without using up an entry of computers.
    if (record.outside) {
      row.outside = true;
      row.provider_words = std::string(core::agent::provider_word_label(record.provider.value_or("")));
      row.model = record.model;
      list.push_back(std::move(row));
      continue;
    }
    auto setup = core::agent::read_agent_setup(*store, record.id);
    if (!setup) return commands::command_failure(setup.error().text);
    row.is_private = !core::agent::agent_reach_items(*setup, home).empty();
    if (auto kept = lock->agent_errors.find(record.id); kept != lock->agent_errors.end()) {
      row.reason = scrub_error_text(kept->second);
    }
    row.computers = std::move((*computers)[next_computers++]);
    // A kept error outweighs a session: an agent with a reason is shown as not runnable even if
    // its client is still there.
    row.runnable = !row.reason && holds_agent_session(*lock, record.id);
    auto tested = agent_tested_here(*store, record.id, *setup, targets);
    if (!tested) return commands::command_failure(tested.error());
    row.needs_test = !*tested;
    list.push_back(std::move(row));
  }
  // The rows own their strings and the store is not touched again, so the JSON can be written
  // without holding up others that wait for the lock.
  lock.unlock();
  return Reply::written(rows::to_json(list));
}

}  // namespace

CommandResult agents_body(AppHandle& app, const CommandArgs&) {
  return with_agent_targets(
      *app.state.core(),
      [](const core::store::Store& store) {
        // A failed read gives no ids here instead of an error; agents_under_lock reads the records
        // again and reports a failure it meets there.
        auto records = core::agent::list_agent_records(store);
        return records ? own_agent_ids(*records) : std::vector<std::string>{};
      },
      [&](CoreLock& lock, const AgentTargets& targets) { return agents_under_lock(app, lock, targets); },
      true);
}

}  // namespace nolvane::app::agents
