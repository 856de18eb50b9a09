#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>

#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/identity_lookup.h"
#include "core/ops/key_package_check.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/key_changes.h"
#include "core/store/outbox.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/sync/flush.h"
#include "core/sync/member_steps.h"

namespace nolvane::core::net {
namespace {

// True when the room takes no re-add from this device in this step.
expected<bool, NetError> room_held(RelayClient& client, const store::Store& store, std::string_view room) {
  NV_TRY(const store::RoomState state, from_store(store::room_state(store, room)));
  if (!state.open()) return true;
  if (client.rooms_with_readd.contains(std::string(room))) return true;
  return from_store(store::has_pending_change(store, room));
}

// Removes the identity's old leaf and adds a fresh key package of it in one
// commit, then sends it.
expected<void, NetError> renew_leaf(RelayClient& client, store::Store& store, std::string_view room,
                                    const std::string& identity, SyncReport& report) {
  NV_TRY(Bytes package, take_key_package(client, identity));
  auto vouched = client.vouched_keys.find(identity);
  if (vouched == client.vouched_keys.end() || !vouched->second.accepted) {
    return unexpected(NetError::unexpected(fmt::format("no vouched signature key for {}", identity)));
  }
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  if (auto checked = check_key_package(package, identity, vouched->second.key, now); !checked) {
    return unexpected(NetError::refused(std::move(checked.error())));
  }
  const std::string local_id = records::new_message_id();
  NV_TRY(auto sealed, from_store(outbox::enqueue_change(store, room, local_id, {package}, {identity}, now)));
  (void)sealed;
  client.rooms_with_readd.insert(std::string(room));
  report.stranded_readded.push_back(RoomIdentity{std::string(room), identity});
  // What became of the change is the outbox's: a later step tries again while the relay lists it.
  return flush_room_outbox(client, room, report);
}

}  // namespace

expected<void, NetError> readd_stranded_member(RelayClient& client, std::string_view room,
                                               const std::vector<std::string>& stranded, SyncReport& report) {
  NV_TRY(store::Store * store, store_of(client, "re-adding a stranded member"));
  NV_TRY(bool agent, own_identity_is_agent(*store));
  NV_TRY_VOID(refuse_for_agent(agent, "re-add a stranded member"));
  if (stranded.empty()) return {};
  NV_TRY(bool held, room_held(client, *store, room));
  if (held) return {};
  NV_TRY(store::OwnIdentity own, require_own_identity(*store));
  NV_TRY(std::vector<std::string> members, from_store(store::room_members(*store, room)));
  const std::set<std::string> member_set(members.begin(), members.end());
  // The relay lists a renewed device until its Welcome is handed over, which
  // the room step does after the member steps: a device this store holds a
  // Welcome of the room for is renewed already.
  NV_TRY(auto welcomes, from_store(store::queued_welcomes(*store)));
  std::set<std::string> welcomed;
  for (const auto& w : welcomes) {
    if (w.room == room) welcomed.insert(w.to_identity);
  }
  for (const std::string& identity : stranded) {
    // Only a device that still holds a leaf is given a new one.
    if (identity == own.identity || !member_set.contains(identity) || welcomed.contains(identity)) continue;
    if (!client.stranded_acted.emplace(std::string(room), identity).second) continue;
    auto not_readded = [&](std::string reason) {
      report.stranded_not_readded.push_back(
          RoomIdentityReason{std::string(room), identity, std::move(reason)});
    };
    auto looked = look_up_rejoin_identity(client, identity);
    if (!looked) {
      not_readded(looked.error().to_string());
      continue;
    }
    if (*looked) {
      not_readded(std::move(**looked));
      continue;
    }
    return renew_leaf(client, *store, room, identity, report);
  }
  return {};
}

}  // namespace nolvane::core::net
