/*
 * Takes a private chat that exists only locally to a finished one: it signs the opening record,
 * asks the relay, then adds the other person's devices. The relay's answer divides the work. A
 * refusal drops the local room, while an acceptance leads on to the membership changes. The mark
 * of an unfinished start is cleared as the very last step.
 */
#include "core/ops/private_chat.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/remove_leave.h"
#include "core/ops/room_step.h"
#include "core/records/role_record.h"
#include "core/store/key_changes.h"
#include "core/store/private_chats.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::core::net {

expected<void, NetError> open_private_chat(RelayClient& client, std::string_view room, BytesView group_info,
                                           std::string_view with, std::string_view via,
                                           const std::vector<DirectoryDevice>& devices) {
  NV_TRY(store::Store * store, store_of(client, "opening a private chat"));
  NV_TRY(store::OwnIdentity own, require_own_identity(*store));
  // The record names people, not devices, so the device part of the own identity is split off.
  NV_TRY(std::string_view person, split_identity(own.identity));
  // Whoever starts, the same two people give the same pair.
  std::string first(person), second(with);
  // With people "a" and "b", both starters get {a, b}; the starter is still named separately in
  // the record.
  if (second < first) std::swap(first, second);
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  const records::RoleRecord opening{
      std::string(room), 0, "", records::RoleRecord::Private{{first, second}}, std::string(person), now};
  NV_TRY(records::SignedRoleRecord signed_record, from_store(store::sign_role_record(*store, opening)));
  json::Value record;
  record.set("record", signed_record.record);
  record.set("sig", signed_record.sig);
  json::Value body;
  body.set("room", room);
  body.set("groupInfo", base64_encode(group_info));
  body.set("with", with);
  body.set("via", via);
  body.set("record", std::move(record));
  // A request that fails without an answer returns here and keeps the local start, since nothing
  // was refused.
  NV_TRY(Answer answer, client.request("openPrivate", std::move(body)));
  if (std::optional<std::string> refused = refusal_text(answer)) {
    NV_TRY_VOID(from_store(store::drop_unopened_room(*store, room)));
    return unexpected(NetError::refused(std::move(*refused)));
  }
  std::vector<DirectoryDevice> people_devices;
  std::ranges::copy_if(devices, std::back_inserter(people_devices),
                       [](const DirectoryDevice& d) { return !proto::is_agent_identity(d.identity); });
  NV_TRY(bool waiting, from_store(store::has_pending_change(*store, room)));
  if (waiting) {
    // Unlike in prepare_post, a flush error ends the call, before any device is added.
    NV_TRY(SyncReport ignored, flush_and_confirm_room(client, room));
    (void)ignored;
  }
  // Also after a flushed change: one that was refused or dropped never leaves
  // a finished chat without the other person.
  NV_TRY(auto added, add_devices(client, room, people_devices));
  (void)added;
  // Has to stay last: cleared earlier, a failure in add_devices would leave a start marked
  // finished without those devices.
  NV_TRY_VOID(from_store(store::clear_private_start(*store, room)));
  return {};
}

}  // namespace nolvane::core::net
