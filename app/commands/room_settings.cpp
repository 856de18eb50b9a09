/*
 * Shows and changes the settings of one agent: its rule for a room and its posting limit. The
 * commands check their arguments before they take the app lock, and both room commands answer with
 * the view that room_agent_settings builds from the rule, the room's limits and the warnings. The
 * two commands that change something connect the device first and reach the relay client through
 * over_lent_client. They save the whole agent record as one setting and send "changed" after the
 * lock is released, once every step has succeeded.
 */
#include "app/commands/room_settings.h"

#include <fmt/format.h>

#include <utility>

#include "app/agents/sessions.h"
#include "app/commands/record_commands.h"
#include "app/errors/error_path.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "core/agent/react.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/ops/agent_limit.h"
#include "core/ops/settings_ops.h"
#include "core/records/names.h"
#include "proto/identity.h"
#include "proto/role_record.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;
using core::agent::AgentRecord;
using core::agent::AgentRoom;

// The key under which both changing commands save the record: the common prefix followed by the
// agent's id.
std::string record_setting(std::string_view agent) {
  return std::string(core::agent::kAgentRecordPrefix) + std::string(agent);
}

// One tool that allows more than reading is enough; a setup without tools gives false.
bool tools_beyond_reading(const core::agent::AgentSetup& setup) {
  for (const core::agent::ToolSpec& tool : setup.tools) {
    if (core::agent::any_tool_beyond_reading(tool.allowed)) return true;
  }
  return false;
}

// A value outside the enum falls to the last return and gets the sentence about review, not the
// one that allows files freely.
std::string_view files_sentence(core::records::AgentFiles rule) {
  switch (rule) {
    case core::records::AgentFiles::Review:
      return "this room allows agents' files only after your review";
    case core::records::AgentFiles::Never:
      return "this room allows no files from agents";
    case core::records::AgentFiles::Own:
      return "this room allows agents' files in posts on their own";
  }
  return "this room allows agents' files only after your review";
}

CommandResult settings_reply(const rows::AgentInRoomSettings& view) {
  return Reply::written(rows::to_json(view));
}

}  // namespace

// A null record and a room without an entry both give the default rule. The result is a copy, and
// find adds no entry, unlike the operator[] in set_agent_room_body.
AgentRoom agent_room_or_default(const AgentRecord* record, std::string_view room) {
  if (record != nullptr) {
    if (auto found = record->rooms.find(std::string(room)); found != record->rooms.end())
      return found->second;
  }
  return AgentRoom{};
}

// The reach text is made only when someone besides the owner is in the room. With nobody else it
// stays empty, and the warnings are worked out from that empty reach.
AgentWarnings agent_warnings_in_room(const core::agent::AgentSetup& setup, const AgentRoom& rule,
                                     std::size_t others) {
  AgentWarnings out;
  if (others > 0) out.reach = core::agent::agent_reach_text(setup, core::agent::home_folder());
  out.warnings = core::agent::describe_agent_behaviour(out.reach, rule, tools_beyond_reading(setup));
  return out;
}

// The refusal and the ceiling appear only when they apply; the sentence about files is always
// added, so the list is never empty.
std::vector<std::string> room_limit_sentences(const core::store::RoomRoles& roles, std::string_view person) {
  std::vector<std::string> out;
  if (!roles.allows_agents_of(person)) out.emplace_back("this room does not allow agents from you");
  if (roles.agent_ceiling) {
    out.push_back(
        fmt::format("this room allows all agents together at most {} a minute", *roles.agent_ceiling));
  }
  out.emplace_back(files_sentence(roles.agent_files));
  return out;
}

// Reads everything from the store it is given and changes nothing, so it can serve both a plain
// query and the reply after a save.
expected<rows::AgentInRoomSettings, std::string> room_agent_settings(const core::store::Store& store,
                                                                     const AgentRecord& record,
                                                                     std::string_view room) {
  const AgentRoom rule = agent_room_or_default(&record, room);
  auto setup = core::agent::read_agent_setup(store, record.id);
  if (!setup) return unexpected(std::move(setup.error().text));
  NV_TRY(const std::string me, commands::require_identity(store));
  NV_TRY(const core::store::RoomRoles roles, commands::roles_unknown_text(store, room));
  auto people = commands::people_of_room(store, room);
  if (!people) return unexpected(fmt::format("the people of {} could not be read: {}", room, people.error()));
  std::size_t others = 0;
  // Counts the people other than this account: a room of three that includes it gives 2, and a
  // room with it alone gives 0, which leaves out the reach text.
  for (const std::string& person : *people) others += person != me ? 1 : 0;

  rows::AgentInRoomSettings view;
  view.react = rule.reacts;
  view.answers = rule.answers;
  view.files = rule.files;
  view.room_limits = room_limit_sentences(roles, me);
  view.warnings = agent_warnings_in_room(*setup, rule, others).warnings;
  return view;
}

CommandResult agent_room_settings_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto record = live_record(**store, id);
  if (!record) return command_failure(record.error());
  auto view = room_agent_settings(**store, *record, args.string("room"));
  if (!view) return command_failure(view.error());
  // The reply is made from the view alone, so the lock can go before it is written.
  lock.unlock();
  return settings_reply(*view);
}

CommandResult set_agent_room_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  // Both rule words are checked before the lock is taken and the device connects, so a wrong word
  // ends the command with nothing changed.
  auto reacts = core::records::msg_reacts_rule(args.string("reacts"));
  if (!reacts) return command_failure(reacts.error());
  auto answers = core::records::msg_answers_rule(args.string("answers"));
  if (!answers) return command_failure(answers.error());
  const std::string& room = args.string("room");

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto record = live_record(**store, id);
  if (!record) return command_failure(record.error());
  // `entry` refers into the record, and the whole record is saved below, so the rules of the
  // agent's other rooms go along unchanged.
  AgentRoom& entry = record->rooms[room];  // the default entry when the room had none
  entry.reacts = *reacts;
  entry.answers = *answers;
  entry.files = args.boolean("files");

  // There are two layers of failure: the outer one means that the client could not be lent or
  // used, the inner one is the relay's answer, which relay_failure_text puts into words.
  auto put = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::put_setting(client, record_setting(id), core::agent::agent_record_to_json(*record));
  });
  if (!put) return command_failure(put.error());
  if (!*put) {
    return command_failure(commands::relay_failure_text(
        *lock, put->error(), "the agent's settings could not be saved: " + put->error().to_string()));
  }
  // The client has been lent out since the store was first taken, so the store is fetched again
  // and the earlier pointer is not used.
  store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto view = room_agent_settings(**store, *record, room);
  if (!view) return command_failure(view.error());
  lock.unlock();
  // Sent without the lock, so that handling the event does not have to wait for this command.
  emit_event(app, "changed", json::Value());
  return settings_reply(*view);
}

CommandResult set_agent_limit_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  auto per_minute = core::agent::check_posting_limit(args.integer("perMinute"));
  if (!per_minute) return command_failure(per_minute.error());

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  // The relay is told first and the record is saved second: if the relay refuses the limit, the
  // record keeps its old value.
  auto told = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::set_agent_limit(client, id, *per_minute);
  });
  if (!told) return command_failure(told.error());
  if (!*told) {
    return command_failure(commands::relay_failure_text(
        *lock, told->error(), "the agent's posting limit could not be set: " + told->error().to_string()));
  }
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  // Read only after the first loan of the client, so the new limit goes into the record as it
  // stands now, not into a copy from before the loan.
  auto record = live_record(**store, id);
  if (!record) return command_failure(record.error());
  record->per_minute = *per_minute;
  auto put = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::put_setting(client, record_setting(id), core::agent::agent_record_to_json(*record));
  });
  if (!put) return command_failure(put.error());
  if (!*put) {
    return command_failure(commands::relay_failure_text(
        *lock, put->error(), "the agent's posting limit could not be saved: " + put->error().to_string()));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  // Success carries a null value: unlike the room command, this one returns no view.
  return CommandResult(std::in_place, nullptr);
}

}  // namespace nolvane::app::agents
