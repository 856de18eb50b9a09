/*
 * Changes a room's roles by building a signed record on the verified head of its chain, sending it
 * to the relay and reading the room again. change_room_roles drives the steps: it turns away
 * agents and private chats, prepares and sends the record, and repeats both once when the relay
 * says the roles have changed. The store is the shared state: the room step in between must bring
 * in the new head, or the second record would be built on the old one.
 */
#include "core/ops/roles_ops.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <utility>

#include "base/json.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/remove_leave.h"
#include "core/ops/room_step.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"

namespace nolvane::core::net {
namespace {

constexpr std::string_view kPrivateChat = "a private chat has no owner or admins";

}  // namespace

expected<bool, NetError> room_roles_for_change(RelayClient& client, std::string_view room) {
  NV_TRY(store::Store * store, store_of(client, "changing a room's roles"));
  // Reads the stored roles without checking the chain; prepare_role_change does the verifying.
  NV_TRY(auto roles, from_store(store::room_roles(*store, room)));
  return roles && roles->is_private();
}

expected<records::SignedRoleRecord, NetError> prepare_role_change(RelayClient& client, std::string_view room,
                                                                  const RoleEdit& edit) {
  NV_TRY(store::Store * store, store_of(client, "changing a room's roles"));
  NV_TRY(auto head, from_store(store::verify_room_roles(*store, room)));
  if (!head) {
    return unexpected(NetError::unexpected(
        fmt::format("room {} holds no signed role record yet; read it before changing its roles", room)));
  }
  NV_TRY(std::string person, own_person(*store));
  // Must come before the edit below: std::get throws when the record holds a form other than
  // Ordinary.
  if (head->parsed.is_private()) return unexpected(NetError::refused(std::string(kPrivateChat)));
  // Record numbers are signed 64-bit on the wire: the next must still fit.
  if (head->parsed.n >= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return unexpected(NetError::unexpected(fmt::format("room {}'s role record number is too large", room)));
  }
  // Starts from a full copy of the head, so whatever the edit leaves alone carries over. After a
  // head numbered 7 the new record is number 8, and its prev is the hash of record 7.
  records::RoleRecord next = head->parsed;
  next.n = head->parsed.n + 1;
  next.prev = head->hash;
  next.by = std::move(person);
  NV_TRY(next.at, now_ms(client.clock()));
  edit(std::get<records::RoleRecord::Ordinary>(next.form));
  // Signing comes last, since the signature has to cover the edited roles.
  return from_store(store::sign_role_record(*store, next));
}

expected<std::optional<std::string>, NetError> set_roles(RelayClient& client, std::string_view room,
                                                         const records::SignedRoleRecord& record) {
  json::Value signed_record;
  signed_record.set("record", record.record);
  signed_record.set("sig", record.sig);
  json::Value body;
  body.set("room", room);
  body.set("record", std::move(signed_record));
  NV_TRY(Answer answer, client.request("setRoles", std::move(body)));
  std::optional<std::string> refused = refusal_text(answer);
  if (refused) NV_TRY_VOID(settle_gone_room(client, room, *refused));
  // A refusal is returned as a value, not an error, so that change_room_roles can compare its text
  // and decide on a retry.
  return refused;
}

expected<void, NetError> change_room_roles(RelayClient& client, std::string_view room, const RoleEdit& edit) {
  NV_TRY(bool agent, own_identity_is_agent(client));
  NV_TRY_VOID(refuse_for_agent(agent, "do this"));
  NV_TRY(bool private_chat, room_roles_for_change(client, room));
  if (private_chat) return unexpected(NetError::refused(std::string(kPrivateChat)));
  NV_TRY(records::SignedRoleRecord record, prepare_role_change(client, room, edit));
  NV_TRY(std::optional<std::string> refused, set_roles(client, room, record));
  if (refused && *refused == kRolesChanged) {
    // Another record reached the room first: read it in and build on it, once.
    NV_TRY(auto report, flush_and_confirm_room(client, room));
    (void)report;
    // The edit runs a second time here, on a fresh copy of the new head, so a caller's edit must
    // bear being called twice.
    NV_TRY(record, prepare_role_change(client, room, edit));
    NV_TRY(refused, set_roles(client, room, record));
  }
  if (refused) return unexpected(NetError::refused(std::move(*refused)));
  // Reads the accepted record into the store. Without this step the next change would start from
  // the old head.
  NV_TRY(auto report, flush_and_confirm_room(client, room));
  (void)report;
  return {};
}

}  // namespace nolvane::core::net
