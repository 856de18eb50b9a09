/*
 * Removes members from a room, or this account, by asking the relay first and changing the local
 * store afterwards. A removal sends one request per identity, then queues a single commit for them
 * and runs the room step that posts it. Leaving sends one request and marks the room left once it
 * is accepted. Both paths pass a refusal through settle_gone_room before reporting it, so a room
 * the relay calls gone is also marked so in the store.
 */
#include "core/ops/remove_leave.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>
#include <utility>

#include "base/json.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/room_step.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

// Lets accept_gone_refusal write its verdict through the GoneRooms interface without knowing the
// store. It keeps a reference, so it must not outlive the store; settle_gone_room makes one on the
// stack for a single call.
class StoreRooms final : public GoneRooms {
 public:
  explicit StoreRooms(store::Store& store) : store_(store) {}
  expected<void, store::StoreError> mark_room_deleted(std::string_view room, std::int64_t at) override {
    return store::mark_room_deleted(store_, room, at);
  }
  expected<void, store::StoreError> mark_room_left(std::string_view room, std::int64_t at) override {
    return store::mark_room_left(store_, room, at);
  }

 private:
  store::Store& store_;
};

// Gives "none" for an empty list, so the error text never shows an empty place after "ordered:".
std::string listed(const std::vector<std::string>& identities) {
  return identities.empty() ? std::string("none") : fmt::format("{}", fmt::join(identities, ", "));
}

// Queues one commit removing `identities` and runs the room step; gives the
// local id and the step's report.
expected<std::pair<std::string, SyncReport>, NetError> commit_removals(
    RelayClient& client, store::Store& store, std::string_view room,
    const std::vector<std::string>& identities) {
  // The id is made here and returned, because the caller needs it to find this commit among the
  // failures in the report.
  std::string local_id = records::new_message_id();
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  NV_TRY(auto change, from_store(outbox::enqueue_change(store, room, local_id, {}, identities, now)));
  (void)change;
  // Queueing comes first: the room step has to find the change in the outbox to post it.
  NV_TRY(SyncReport report, flush_and_confirm_room(client, room));
  return std::pair(std::move(local_id), std::move(report));
}

}  // namespace

// Checks err before refused, so an answer carrying both reports err.
std::optional<std::string> refusal_text(const Answer& answer) {
  if (answer.err) return answer.err;
  return answer.refused;
}

expected<void, NetError> settle_gone_room(RelayClient& client, std::string_view room,
                                          std::string_view refusal) {
  NV_TRY(store::Store * store, store_of(client, "settling a room that is gone"));
  StoreRooms rooms(*store);
  return accept_gone_refusal(rooms, room, refusal, client.clock());
}

expected<void, NetError> remove_member_on_relay(RelayClient& client, std::string_view room,
                                                const std::vector<std::string>& identities) {
  NV_TRY(bool agent, own_identity_is_agent(client));
  NV_TRY_VOID(refuse_for_agent(agent, "remove anyone from a room"));
  NV_TRY(store::Store * store, store_of(client, "removing a member"));
  NV_TRY(const store::RoomState state, from_store(store::room_state(*store, room)));
  // Asked before any request goes out, so a room already marked gone costs no traffic.
  if (state.gone()) {
    return unexpected(
        NetError::refused("this room is no longer synced: its owner deleted it, or this device left"));
  }
  NV_TRY(std::vector<std::string> member_list, from_store(store::room_members(*store, room)));
  // The set just answers lookups. The order of the requests comes from the caller's list.
  const std::set<std::string> members(member_list.begin(), member_list.end());
  std::vector<std::string> to_remove;
  for (const std::string& identity : identities) {
    if (members.contains(identity)) to_remove.push_back(identity);
  }
  if (to_remove.empty()) return {};

  std::vector<std::string> ordered;
  // With a, b and c to remove and b refused, ordered holds a and not_ordered holds b and c; c is
  // never sent. The loop ends at the first refusal.
  for (std::size_t i = 0; i < to_remove.size(); ++i) {
    json::Value body;
    body.set("room", room);
    body.set("identity", to_remove[i]);
    NV_TRY(Answer answer, client.request("removal", std::move(body)));
    std::optional<std::string> refused = refusal_text(answer);
    if (!refused) {
      ordered.push_back(to_remove[i]);
      continue;
    }
    // Settling runs before the room state is read again below, so that the check there sees a room
    // just marked gone. If settling itself fails, that error is returned in place of the refusal.
    NV_TRY_VOID(settle_gone_room(client, room, *refused));
    const std::vector<std::string> not_ordered(to_remove.begin() + static_cast<std::ptrdiff_t>(i),
                                               to_remove.end());
    NetError failure =
        NetError::refused(fmt::format("the removal of {} could not be ordered: {} (ordered: {}; "
                                      "not ordered: {})",
                                      to_remove[i], *refused, listed(ordered), listed(not_ordered)));
    // The relay lists the ordered identities as removed either way; their
    // leaves go now rather than waiting for another member to carry it out.
    // The ordering text stays the error, whatever this commit meets.
    auto now = store::room_state(*store, room);
    // Here now is the room's state, not a time. The commit is skipped when nothing was ordered,
    // when the state cannot be read, or when the refusal has just marked the room gone.
    if (!ordered.empty() && now && !now->gone()) {
      auto committed = commit_removals(client, *store, room, ordered);
      (void)committed;
    }
    return unexpected(std::move(failure));
  }

  NV_TRY(auto committed, commit_removals(client, *store, room, to_remove));
  const auto& [local_id, report] = committed;
  // The report can list failures of other queued changes too, so only an entry with this commit's
  // id makes the call fail.
  for (const auto& [id, reason] : report.post_failures) {
    if (id == local_id) return unexpected(NetError::refused(reason));
  }
  // A change that gave way to another member's is no error: the relay lists
  // the removals, and members carry them out when they read.
  return {};
}

expected<void, NetError> leave_room_on_relay(RelayClient& client, std::string_view room) {
  NV_TRY(store::Store * store, store_of(client, "leaving a room"));
  json::Value body;
  body.set("room", room);
  NV_TRY(Answer answer, client.request("leave", std::move(body)));
  if (std::optional<std::string> refused = refusal_text(answer)) {
    NV_TRY_VOID(settle_gone_room(client, room, *refused));
    return unexpected(NetError::refused(*refused));
  }
  // Reached only for an accepted answer, so a refused leave does not mark the room left here; a
  // gone refusal was settled above.
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  return from_store(store::mark_room_left(*store, room, now));
}

}  // namespace nolvane::core::net
