/*
 * Builds messages for devices that have just joined a room and sends them through the outbox. Both
 * entry points read what they need from the client's store, wrap it in a message content and hand
 * it to queue_and_flush, which stores the message before flushing the room. Errors end in
 * report_error rather than reaching the caller, so the commit that added the devices is unaffected
 * by them.
 */
#include "core/ops/tell_added.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/ops/settings_ops.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/records/message.h"
#include "core/store/display_names.h"
#include "core/store/identity.h"
#include "core/store/message_queries.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

// Goes through the outbox rather than straight to the relay: the message is stored first, and a
// failed enqueue returns before anything is flushed.
expected<void, NetError> queue_and_flush(RelayClient& client, store::Store& store, std::string_view room,
                                         const records::MessageContent& content) {
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  if (auto queued = outbox::enqueue_message(store, room, content, now); !queued) {
    return unexpected(NetError::store(std::move(queued.error())));
  }
  // The flush's report is dropped here, so the caller learns of an error return but not of what
  // the report lists.
  NV_TRY(SyncReport ignored, flush_and_confirm_room(client, room));
  (void)ignored;
  return {};
}

// Takes `held` by value so that the hash, holders and keys can be moved out of it instead of
// copied.
records::StatedRoles stated_roles(store::VerifiedRoleHolders held) {
  records::StatedRoles roles;
  roles.n = held.roles.parsed.n;
  roles.hash = std::move(held.roles.hash);
  roles.effective = records::EffectiveIn{std::move(held.holders.owner), std::move(held.holders.admins)};
  roles.keys = std::move(held.keys);
  return roles;
}

}  // namespace

void tell_added_devices(RelayClient& client, std::string_view room) {
  auto store = store_of(client, "telling added devices");
  if (!store) {
    report_error(client,
                 fmt::format("the name of room {} could not be read, so the devices just added do not "
                             "learn it: {}",
                             room, store.error().to_string()));
    return;
  }
  auto name = store::room_name(**store, room);
  if (!name) {
    report_error(client,
                 fmt::format("the name of room {} could not be read, so the devices just added do not "
                             "learn it: {}",
                             room, name.error().message()));
    return;
  }
  // No stored name is not an error, so this leaves without an event.
  if (!*name) return;
  // Stays empty both when the room has no verified roles and when reading them failed; the message
  // is sent either way, and just the failure raises an event.
  std::optional<records::StatedRoles> roles;
  if (auto held = store::verified_role_holders(**store, room); !held) {
    report_error(client,
                 fmt::format("the roles of room {} could not be read, so the devices just added are not "
                             "told the chain's head: {}",
                             room, held.error().message()));
  } else if (*held) {
    roles = stated_roles(std::move(**held));
  }
  // Unlike the roles, an unreadable description ends the step: the message would otherwise go out
  // without saying that one exists.
  auto description = store::room_description(**store, room);
  if (!description) {
    report_error(client,
                 fmt::format("the description of room {} could not be read, so the devices just added do "
                             "not learn the name: {}",
                             room, description.error().message()));
    return;
  }
  records::MessageContent content{
      records::MessageContent::Room{records::new_message_id(), **name, std::move(roles), *description}};
  if (auto sent = queue_and_flush(client, **store, room, content); !sent) {
    report_error(client, fmt::format("the name of room {} could not be sent to the devices just added: {}",
                                     room, sent.error().to_string()));
  }
}

// The work sits in a lambda so that each early error return lands in one place, where it becomes a
// single event.
void tell_added_devices_names(RelayClient& client, std::string_view room) {
  auto sent = [&]() -> expected<void, NetError> {
    NV_TRY(store::Store * store, store_of(client, "telling added devices"));
    auto rows = store::room_profiles(*store, room);
    if (!rows) return unexpected(NetError::store(std::move(rows.error())));
    std::vector<records::RecordIn> records;
    // One more than the rows, for this account's own record.
    records.reserve(rows->size() + 1);
    for (const store::ProfileRow& row : *rows) records.push_back(records::RecordIn{row.record, row.sig});
    auto own = store::own_identity_text(*store);
    if (!own) return unexpected(NetError::store(std::move(own.error())));
    if (*own) {
      // Rows are matched by person, not by device, so a record made on another device of the same
      // person is enough and no second one is made.
      const std::string person(proto::person_of(own->value()));
      if (std::ranges::none_of(*rows, [&](const store::ProfileRow& row) { return row.person == person; })) {
        auto name = display_name_for_room(*store, room);
        if (!name) return unexpected(NetError::store(std::move(name.error())));
        // Without a display name there is nothing to sign, and the others' records are still sent.
        if (*name) {
          auto record = store::make_profile_record(*store, room, **name);
          if (!record) return unexpected(NetError::store(std::move(record.error())));
          records.push_back(std::move(*record));
        }
      }
    }
    // With 900 records the ranges are 0–400, 400–800 and 800–900, so three messages, each with its
    // own id. With no records the loop does not run and nothing is sent.
    for (std::size_t start = 0; start < records.size(); start += kProfileRecordsPerMessage) {
      const std::size_t end = std::min(records.size(), start + kProfileRecordsPerMessage);
      records::MessageContent content{records::MessageContent::Profile{
          records::new_message_id(),
          std::vector<records::RecordIn>(records.begin() + static_cast<long>(start),
                                         records.begin() + static_cast<long>(end))}};
      // An error ends the loop: later batches are not queued, while earlier ones stay as they are.
      NV_TRY_VOID(queue_and_flush(client, *store, room, content));
    }
    return {};
  }();
  if (!sent) {
    report_error(client,
                 fmt::format("the display names of room {} could not be sent to the devices just added: {}",
                             room, sent.error().to_string()));
  }
}

}  // namespace nolvane::core::net
