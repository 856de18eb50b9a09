// Carrying out the removals a room's read lists: one commit that takes the
// listed identities' leaves out of the group, sent at once by the room's
// outbox flush.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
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

expected<bool, NetError> carry_removal(RelayClient& client, std::string_view room,
                                       const std::vector<std::string>& removals, SyncReport& report) {
  NV_TRY(bool agent, own_identity_is_agent(client));
  NV_TRY_VOID(refuse_for_agent(agent, "carry a removal"));
  if (removals.empty()) return false;
  NV_TRY(store::Store * store, store_of(client, "carrying out a removal"));
  NV_TRY(store::OwnIdentity own, require_own_identity(*store));
  // The relay's word is taken before any room check: a device that was
  // removed has nothing more to do in the room, whatever it still holds.
  if (std::ranges::find(removals, own.identity) != removals.end()) return true;
  // A room this device cannot commit to now is left alone without an error.
  NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
  if (!state.open()) return false;
  NV_TRY(std::vector<std::string> member_list, from_store(store::room_members(*store, room)));
  const std::set<std::string> members(member_list.begin(), member_list.end());
  NV_TRY(bool pending, from_store(store::has_pending_change(*store, room)));
  if (pending) return false;

  // A device this one added back after its removal: the relay lists the
  // removal until that device's Welcome reaches it.
  NV_TRY(std::vector<store::QueuedWelcome> queued, from_store(store::queued_welcomes(*store)));
  std::set<std::string> added_back;
  for (const store::QueuedWelcome& w : queued) {
    if (w.room == room) added_back.insert(w.to_identity);
  }

  std::vector<std::string> gathered;
  for (const std::string& identity : removals) {
    if (!members.contains(identity) || added_back.contains(identity)) continue;
    if (!client.removals_acted.emplace(std::string(room), identity).second) continue;
    // The pair stays entered: one removal change per room and step.
    if (client.rooms_with_removal.contains(std::string(room))) continue;
    gathered.push_back(identity);
  }
  if (gathered.empty()) return false;
  // A device of someone whose new account key is still to be taken back
  // leaves for that reason: the take-back brings the new devices here.
  for (const std::string& identity : gathered) {
    NV_TRY(std::string_view person, split_identity(identity));
    NV_TRY_VOID(from_store(store::note_take_back_room(*store, person, room)));
  }

  const std::string local_id = records::new_message_id();
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  NV_TRY(auto change, from_store(outbox::enqueue_change(*store, room, local_id, {}, gathered, now)));
  (void)change;
  client.rooms_with_removal.emplace(room);
  for (const std::string& identity : gathered) report.removals_made.push_back({std::string(room), identity});
  // How the change ends is the outbox's business.
  NV_TRY_VOID(flush_room_outbox(client, room, report));
  return false;
}

}  // namespace nolvane::core::net
