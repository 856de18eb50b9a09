#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>

#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/identity_lookup.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/member_steps.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

// Whether any device of the identity's person holds a leaf in the room.
expected<bool, NetError> person_in_room(const store::Store& store, std::string_view room,
                                        std::string_view person) {
  NV_TRY(std::vector<std::string> members, from_store(store::room_members(store, room)));
  return std::ranges::any_of(members, [&](const std::string& member) {
    return proto::split_person(member) == std::optional<std::string_view>(person);
  });
}

}  // namespace

expected<void, NetError> act_on_rejoin(RelayClient& client, std::string_view room,
                                       const std::vector<std::string>& rejoins, SyncReport& report) {
  NV_TRY(store::Store * store, store_of(client, "acting on a rejoin"));
  NV_TRY(bool agent, own_identity_is_agent(*store));
  NV_TRY_VOID(refuse_for_agent(agent, "act on a rejoin"));
  for (const std::string& identity : rejoins) {
    NV_TRY(store::OwnIdentity own, require_own_identity(*store));
    if (identity == own.identity) continue;
    // Entered before the room checks: one look per sync pass, whatever comes of it.
    if (!client.rejoins_acted.emplace(std::string(room), identity).second) continue;
    NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
    if (!state.open()) continue;
    NV_TRY(bool present, from_store(store::holds_room_leaf(*store, room, identity)));
    if (present) continue;
    auto not_added = [&](std::string reason) {
      report.rejoins_not_added.push_back(RoomIdentityReason{std::string(room), identity, std::move(reason)});
    };
    // Only a person still in the room comes back: else a relay could have
    // this device add anyone it has pinned.
    auto person = split_identity(identity);
    if (!person) {
      not_added(person.error().to_string());
      continue;
    }
    NV_TRY(bool in_room, person_in_room(*store, room, *person));
    if (!in_room) {
      not_added(fmt::format("{} has no device in this room; not adding a rejoin", *person));
      continue;
    }
    auto looked = look_up_rejoin_identity(client, identity);
    if (!looked) {
      not_added(looked.error().to_string());
      continue;
    }
    if (*looked) {
      not_added(std::move(**looked));
      continue;
    }
    // Racing members are the normal case: the loser records it and goes on.
    if (auto added = add_members(client, room, {identity}); !added) {
      if (added.error().kind() == NetError::Kind::Refused && added.error().text() == kAddLostRace) {
        not_added(added.error().to_string());
        continue;
      }
      return unexpected(std::move(added.error()));
    }
  }
  return {};
}

}  // namespace nolvane::core::net
