/*
 * Creates and renames agents and reads or replaces an agent's setup, each as a command body that
 * returns either a reply or an error text. Agent records are written through the relay client,
 * while setups go into this device's own store. The three writing commands check their arguments
 * first, then take the core lock, make sure the device is connected, write, and finish through one
 * helper that releases the lock and emits the "changed" event. Saving a setup also brings the
 * running agent in line with it, by signing it in or by marking its provider to be announced
 * again.
 */
#include "app/commands/record_commands.h"

#include <fmt/format.h>

#include <utility>

#include "app/agents/sessions.h"
#include "app/agents/sign_in.h"
#include "app/errors/error_path.h"
#include "app/rows/agent_rows.h"
#include "app/rows/json_writer.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "app/support/relay_failure.h"
#include "core/agent/record.h"
#include "core/agent/setup_check.h"
#include "core/agent/store_readers.h"
#include "core/agent/texts.h"
#include "core/net/store_adapter.h"
#include "core/ops/settings_ops.h"
#include "core/records/ids.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

using commands::command_failure;
using core::agent::AgentRecord;
using core::agent::AgentSetup;

std::string setting_name(std::string_view agent) {
  return std::string(core::agent::kAgentRecordPrefix) + std::string(agent);
}
// Setups have their own prefix, so one agent id gives two separate settings: the record under this
// key's sibling above, and the setup here.
std::string setup_name(std::string_view agent) {
  return std::string(core::agent::kAgentSetupPrefix) + std::string(agent);
}

std::string setup_text(const AgentSetup& setup) {
  std::string out;
  core::agent::append_json(out, setup);
  return out;
}

// Last step of a successful write. It releases the caller's lock before emitting, so the event
// does not go out while the core is locked; callers must not touch locked state afterwards. Error
// returns bypass it, so they emit no event.
CommandResult changed(AppHandle& app, CoreLock& lock, Reply reply) {
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, std::move(reply));
}

}  // namespace

// Folds three cases into one error text: the read failed, no record exists, or the record is
// marked deleted. On success the caller gets its own record, which it can edit without changing
// the store.
expected<AgentRecord, std::string> live_record(const core::store::Store& store, std::string_view agent) {
  auto record = core::agent::read_agent_record(store, agent);
  if (!record) return unexpected(std::move(record.error().text));
  if (!*record) return unexpected(std::string(kNoSuchAgent));
  if ((*record)->deleted) return unexpected(std::string("this agent was deleted"));
  return std::move(**record);
}

CommandResult create_agent_body(AppHandle& app, const CommandArgs& args) {
  auto name = core::agent::check_agent_name(args.string("name"));
  if (!name) return command_failure(name.error());
  const std::string id = core::records::new_agent_id();
  // The id and creation time are settled before the lock, so a bad name or clock fails without
  // touching shared state.
  auto now = read_clock_ms(app.state.clock());
  if (!now) return command_failure("the clock is before 1970: " + now.error());
  AgentRecord record;
  record.id = id;
  record.name = *name;
  record.created = *now;

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  auto put = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::put_setting(client, setting_name(id), core::agent::agent_record_to_json(record));
  });
  // The result has two layers: the outer error means the call gave no relay answer to look at, and
  // the inner one is the relay client's own error, reworded using the locked state.
  if (!put) return command_failure(put.error());
  if (!*put) {
    return command_failure(commands::relay_failure_text(
        *lock, put->error(), "the agent could not be saved: " + put->error().to_string()));
  }
  rows::AgentSummary row;
  row.id = id;
  row.name = *name;
  row.per_minute = record.per_minute;
  return changed(app, lock, Reply::written(rows::to_json(row)));
}

CommandResult rename_agent_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  auto name = core::agent::check_agent_name(args.string("name"));
  if (!name) return command_failure(name.error());

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  // Only checked here, so a missing or busy client ends the command before the record is read; the
  // write below is handed its own client.
  auto client = commands::store_or_busy_error(*lock);
  if (!client) return command_failure(client.error());
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto record = live_record(**store, id);
  if (!record) return command_failure(record.error());
  // The whole record is sent back, so starting from the stored one keeps its creation time and
  // other fields; only the name differs.
  record->name = *name;
  auto put = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::put_setting(client, setting_name(id), core::agent::agent_record_to_json(*record));
  });
  if (!put) return command_failure(put.error());
  if (!*put) {
    return command_failure(commands::relay_failure_text(
        *lock, put->error(), "the agent could not be renamed: " + put->error().to_string()));
  }
  return changed(app, lock, Reply(json::Value()));
}

CommandResult agent_setup_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = commands::read_store(*lock);
  if (!store) return command_failure(store.error());
  auto setup = core::agent::read_agent_setup(store->get(), id);
  if (!setup) return command_failure(setup.error().text);
  // The setup is now a local value, so the text can be built without holding the lock.
  lock.unlock();
  return Reply::written(setup_text(*setup));
}

CommandResult set_agent_setup_body(AppHandle& app, const CommandArgs& args) {
  const std::string& id = args.string("id");
  if (!proto::is_agent_id(id)) return command_failure(kNoSuchAgent);
  auto read = core::agent::parse_agent_setup(args.value("setup"));
  if (!read) {
    return command_failure(
        fmt::format("invalid args `setup` for command `set_agent_setup`: {}", read.error()));
  }
  AgentSetup setup = std::move(*read);
  // The rules that need no state come before the lock.
  if (auto checked = core::agent::check_agent_setup(setup); !checked) return command_failure(checked.error());

  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  // Only the check matters here: an unknown or deleted agent gets no setup saved.
  if (auto record = live_record(**store, id); !record) return command_failure(record.error());
  // Must be read before the save below, because both the test result and the provider comparison
  // need the previous values.
  auto old = core::agent::read_agent_setup(**store, id);
  if (!old) return command_failure(old.error().text);
  // Replaces whatever the caller sent for this field with a value worked out from the stored one
  // and the new setup's fingerprint. It has to precede the serialization, since that text is both
  // saved and returned.
  setup.test_passed =
      core::agent::same_text_or_none(old->test_passed, core::agent::agent_setup_fingerprint(setup));
  const std::string text = setup_text(setup);
  auto value = json::parse(text);
  if (!value) return command_failure("the setup could not be written: " + value.error());
  store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  if (auto saved = core::store::put_local_setting(**store, setup_name(id), *value); !saved) {
    return command_failure("the setup could not be saved: " + saved.error().message());
  }

  // A client out of the map with the upkeep or an answering task still
  // holds the session: a second sign-in would open the same store twice.
  if (holds_agent_session(*lock, id)) {
    // With a session already held, only a provider or model change needs action. Going from model
    // "a" to "b" under the same provider queues the agent and forgets its rooms; changing any
    // other field does neither.
    if (old->provider != setup.provider || old->model != setup.model) {
      // A new provider is stated again in every room.
      lock->agents_to_announce.insert(id);
      lock->stated_provider_rooms.erase(id);
    }
  } else if (auto signed_in = agent_sign_in(app.state, lock, id); !signed_in) {
    // The setup is already stored by now, so this error reports the sign-in alone and does not
    // undo the save.
    return command_failure(readable_if_open(*lock, std::move(signed_in.error()), Wording::kNames));
  }
  // A failure here is reported but does not fail the command, as the setup is saved and the agent
  // has its session.
  if (auto told = send_set_agents(lock); !told) {
    report_error(readable_if_open(
        *lock, "the relay could not be told which agents this computer runs: " + told.error(),
        Wording::kNames));
  }
  return changed(app, lock, Reply::written(text));
}

}  // namespace nolvane::app::agents
