/*
 * Posts provider messages to rooms for the agents whose ids wait in agents_to_announce. A pass
 * takes the state lock, works out the full list of statements from the store, then queues each
 * message in the outbox and flushes its room before going on to the next. The lock is lent out
 * during a flush, so shared state can change between statements. Progress is kept in
 * stated_provider_rooms, which lets the pass after a failure skip finished rooms, and
 * reported_provider_error keeps a repeated failure from being reported again.
 */
#include "app/agents/provider_statements.h"

#include <fmt/format.h>

#include <utility>

#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "base/unicode.h"
#include "core/agent/providers.h"
#include "core/agent/store_readers.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::app::agents {
namespace {

struct Statement {
  std::string provider;
  std::optional<std::string> model;
  bool outside = false;
};

// What the agent states, or none when it states nothing.
expected<std::optional<Statement>, std::string> statement_of(const core::store::Store& store,
                                                             std::string_view agent) {
  auto record = core::agent::read_agent_record(store, agent);
  if (!record) return unexpected(std::move(record.error().text));
  if (!*record || (*record)->deleted) return std::optional<Statement>();
  // An outside agent's provider and model come from its record alone; for other agents they are
  // worked out from the setup on this computer and the list of providers.
  if ((*record)->outside) {
    if (!(*record)->provider) return std::optional<Statement>();
    return std::optional<Statement>(Statement{*(*record)->provider, (*record)->model, true});
  }
  auto setup = core::agent::read_agent_setup(store, agent);
  if (!setup) return unexpected(std::move(setup.error().text));
  auto providers = core::agent::read_providers(store);
  if (!providers) return unexpected(std::move(providers.error().text));
  auto note = core::agent::agent_provider_word(*setup, *providers);
  if (!note) return std::optional<Statement>();
  return std::optional<Statement>(Statement{std::move(note->provider), std::move(note->model), false});
}

// This device's person and device part.
expected<std::pair<std::string, std::string>, std::string> own_device(const core::store::Store& store) {
  auto own = core::store::own_identity(store);
  if (!own) return unexpected("the identity could not be read: " + own.error().message());
  if (!*own) return unexpected(std::string("this device has no identity yet"));
  auto parsed = proto::parse_identity((*own)->identity);
  if (!parsed || parsed->is_agent())
    return unexpected(std::string("this device's own identity is not a device"));
  return std::pair{parsed->person(), parsed->device()};
}

// The statements of one pass, in order; none sent twice across passes.
expected<void, std::string> state_due(CoreLock& lock) {
  CoreState& state = *lock;
  NV_TRY(core::store::Store * store, commands::store_of_state(state));
  NV_TRY(const std::string person, commands::require_identity(*store));
  NV_TRY(const auto device, own_device(*store));
  // A copy, because the set can change while the lock is lent. The clean-up at the end goes by
  // this copy, so an id first added during the pass stays due for the next one.
  const std::set<std::string> due = state.agents_to_announce;
  // The whole list is built before anything is queued, so a failed read ends the pass with no
  // message sent.
  NV_TRY(const std::vector<ProviderStatement> statements,
         list_provider_statements(*store, person, device.second, due));
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const ProviderStatement& s = statements[i];
    // A room is entered here only after its last statement, so a second identity of the same agent
    // in the same room is not skipped within a pass.
    if (state.stated_provider_rooms[s.agent_id].contains(s.room)) continue;
    auto sent = [&]() -> expected<void, std::string> {
      // The store is looked up anew for each statement, since the lock was let go during the
      // previous flush.
      NV_TRY(core::store::Store * own, commands::store_of_state(state));
      core::records::MessageContent content{core::records::MessageContent::Provider{
          core::records::new_message_id(), s.agent, s.provider, s.model, s.outside}};
      auto now = core::store::now_ms(*own);
      if (!now) return unexpected(now.error().message());
      if (auto queued = core::outbox::enqueue_message(*own, s.room, content, *now); !queued)
        return unexpected(queued.error().message());
      // The id is kept to find this message among the flush's failures, which may also name others
      // queued for the room.
      const std::string id = content.id();
      // The flush waits for the relay with the lock let go.
      auto flushed = over_background_lending(lock, [&](core::net::RelayClient& client) {
        return core::net::flush_and_confirm_room(client, s.room);
      });
      // An empty outer result means the lending itself did not happen: the store's own error is
      // returned if there is one, otherwise the busy text. The inner result, checked next, is that
      // of the flush.
      if (!flushed) {
        NV_TRY_VOID(commands::store_or_busy_error(state));
        return unexpected(std::string(commands::kBusy));
      }
      if (!*flushed) {
        note_dead_connection(state);
        return unexpected(flushed->error().to_string());
      }
      // A statement the room refused is no statement, though the flush went on.
      for (const auto& [local_id, reason] : (*flushed)->post_failures) {
        if (local_id == id) return unexpected(reason);
      }
      return {};
    }();
    if (!sent) {
      return unexpected(
          fmt::format("the provider for {} could not be stated in {}: {}", s.agent_id, s.room, sent.error()));
    }
    // A room is stated once every statement of it went out; an outside
    // agent may have several identities in one room.
    const bool room_done = i + 1 == statements.size() || statements[i + 1].agent_id != s.agent_id ||
                           statements[i + 1].room != s.room;
    // With statements (a, r1, x), (a, r1, y), (a, r2, x), r1 is entered after the second and r2
    // after the third. If y fails, r1 stays open and the next pass states x there again too.
    if (room_done) state.stated_provider_rooms[s.agent_id].insert(s.room);
  }
  // Reached only when no statement failed. Ids that gave no statement, such as those with a
  // deleted record, leave the set here as well.
  for (const std::string& id : due) {
    state.agents_to_announce.erase(id);
    state.stated_provider_rooms.erase(id);
  }
  return {};
}

}  // namespace

expected<std::vector<ProviderStatement>, std::string> list_provider_statements(
    const core::store::Store& store, std::string_view person, std::string_view device_part,
    const std::set<std::string>& agents) {
  std::vector<ProviderStatement> out;
  if (agents.empty()) return out;
  for (const std::string& agent : agents) {
    NV_TRY(const std::optional<Statement> statement, statement_of(store, agent));
    if (!statement) continue;
    auto rooms = core::store::room_ids(store);
    if (!rooms) return unexpected("the rooms could not be read: " + rooms.error().message());
    // Members are walked inside rooms, and rooms inside agents, so the statements of one agent in
    // one room are neighbours. state_due relies on this to see when a room is complete.
    for (const std::string& room : *rooms) {
      auto members = core::store::room_members(store, room);
      if (!members) {
        return unexpected(
            fmt::format("the members of {} could not be read: {}", room, members.error().message()));
      }
      for (const std::string& identity : *members) {
        auto parsed = proto::parse_identity(identity);
        if (!parsed || !parsed->is_agent()) continue;
        if (parsed->person() != person || parsed->agent()->agent != agent) continue;
        // An agent run here counts only through identities on this device; an outside agent counts
        // through an identity on any device of this person.
        if (!statement->outside && parsed->device() != device_part) continue;
        out.push_back({agent, room, identity, statement->provider, statement->model, statement->outside});
      }
    }
  }
  return out;
}

void state_agent_providers(AppHandle& app) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (!lock->connection_up || lock->agents_to_announce.empty()) return;
  auto stated = state_due(lock);
  if (stated) {
    // Forgetting the last text lets the same failure be reported again if it returns after a
    // success.
    lock->reported_provider_error.reset();
    return;
  }
  std::string text = std::move(stated.error());
  // Without a device or its store the text is reported as it stands.
  if (lock->device) {
    if (auto store = core::net::store_of(*lock->device, "the provider statements")) {
      text = error_text_with_names(**store, text);
    }
  }
  if (lock->reported_provider_error == text) return;
  lock->reported_provider_error = text;
  // The hook is called with the lock released, so it does not hold up other users of the state.
  lock.unlock();
  hook::report_error(text);
}

}  // namespace nolvane::app::agents
