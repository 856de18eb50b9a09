/*
 * Adds an agent that runs outside this program, from one request line. The line, the name and the
 * key are checked without the lock; then the identity and the record are built from this person's
 * stored identity, a new id and the clock. With the lent client the record is saved, the key
 * vouched for and the key published, in that order, and each step runs only if the one before it
 * succeeded. The reply carries the identity line made from the agent's identity and the account
 * key.
 */
#include "app/commands/outside_agent.h"

#include <spdlog/spdlog.h>

#include <optional>
#include <string>
#include <utility>

#include "app/rows/agent_rows.h"
#include "app/rows/json_writer.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/encoding.h"
#include "core/agent/outside_lines.h"
#include "core/agent/providers.h"
#include "core/agent/record.h"
#include "core/net/store_adapter.h"
#include "core/ops/devices.h"
#include "core/ops/settings_ops.h"
#include "core/records/ids.h"
#include "core/store/identity.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::agents {

using commands::command_failure;

CommandResult add_outside_agent_body(AppHandle& app, const CommandArgs& args) {
  // The whole line is checked before the lock.
  auto request = core::agent::parse_outside_request_line(args.string("line"));
  if (!request) return command_failure(request.error());
  // The result is the device part of the agent's identity, used further down; the record keeps the
  // name as given.
  auto device_part = core::agent::check_outside_agent_name(request->name);
  if (!device_part) return command_failure(device_part.error());
  const std::optional<Bytes> key = hex_decode_lower(request->key);
  // An empty key decodes without error to no bytes, so it needs its own test.
  if (!key || key->empty()) return command_failure("the signature key must be lower-case hex of even length");
  // The same id goes into the record, the setting's name, the identity and the reply.
  const std::string id = core::records::new_agent_id();

  CoreLock lock = lock_when_idle_within(app.state);
  if (auto connected = commands::connect_this_device(lock); !connected)
    return command_failure(connected.error());
  auto store = commands::store_of_state(*lock);
  if (!store) return command_failure(store.error());
  auto person = commands::require_identity(**store);
  if (!person) return command_failure(person.error());
  auto identity = proto::make_agent_identity(*person, id, *device_part);
  if (!identity) return command_failure(identity.error());
  auto now = read_clock_ms(app.state.clock());
  if (!now) return command_failure("the clock is before 1970: " + now.error());
  core::agent::AgentRecord record;
  record.id = id;
  record.name = request->name;
  record.created = *now;
  record.outside = true;
  record.provider = request->provider;
  record.model = request->model;

  using commands::LentFailure;
  // On success this hands back the account's public key. A failure carries its text and, when a
  // relay call caused it, the NetError as well; store failures leave that part empty.
  auto added = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<Bytes, LentFailure> {
    const auto relay_failed = [](const core::net::NetError& cause, std::string_view lead) {
      return unexpected(LentFailure{std::string(lead) + cause.to_string(), cause});
    };
    const auto failed = [](std::string text) {
      return unexpected(LentFailure{std::move(text), std::nullopt});
    };
    // The record is stored under the prefix plus the new id before the key is vouched for or
    // published.
    if (auto put = core::net::put_setting(client, std::string(core::agent::kAgentRecordPrefix) + id,
                                          core::agent::agent_record_to_json(record));
        !put) {
      return relay_failed(put.error(), "the outside agent could not be saved: ");
    }
    // While the client is lent, the store is reached through it and not through the state.
    auto lent_store = core::net::store_of(client, "adding an outside agent");
    if (!lent_store) return failed(lent_store.error().to_string());
    auto vouch = core::store::vouch_for_agent(**lent_store, *identity, *key);
    if (!vouch) return failed("the connector's key could not be vouched for: " + vouch.error().message());
    auto account = core::store::account_public_key(**lent_store);
    if (!account) return failed("the account key could not be read: " + account.error().message());
    // A failed read and a missing key are separate cases. Both are settled before publishing,
    // because the identity line in the reply cannot be made without this key.
    if (!*account) return failed("this device has no account key yet");
    if (auto published = core::net::publish_agent_device(client, *identity, *key, *vouch); !published)
      return relay_failed(published.error(), "the connector's key could not be published: ");
    // The key is already published at this point, so a failure to note it locally is only logged
    // and the command still succeeds.
    if (auto kept = core::store::add_own_published_agent(**lent_store, *identity); !kept)
      spdlog::warn("a published connector could not be kept: {}", kept.error().message());
    return std::move(**account);
  });
  // First the lending itself, then the work done with the client; the second text is made with the
  // locked state.
  if (!added) return command_failure(added.error());
  if (!*added) return command_failure(commands::lent_failure_text(*lock, std::move(added->error())));
  rows::OutsideAgentAdded row{id, request->name,
                              std::string(core::agent::provider_word_label(request->provider)),
                              request->model, core::agent::connector_identity_line(*identity, **added)};
  // The reply row is complete, so the lock can go before listeners hear of the change.
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return Reply::written(rows::to_json(row));
}

}  // namespace nolvane::app::agents
