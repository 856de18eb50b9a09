// Handing the queued Welcomes to the relay, oldest first across rooms.
#include "base/encoding.h"
#include "base/json.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/remove_leave.h"
#include "core/store/outbox.h"
#include "core/sync/member_steps.h"

namespace nolvane::core::net {
namespace {

// Refusals of a Welcome that stay so however often it is sent: the target
// retired its device, or a private chat holds only its two people.
bool welcome_refused_for_good(std::string_view refusal, std::string_view to) {
  if (refusal == "no such device") return true;
  constexpr std::string_view kMayNotJoin = " may not join this room";
  return refusal.size() == to.size() + kMayNotJoin.size() && refusal.starts_with(to) &&
         refusal.ends_with(kMayNotJoin);
}

}  // namespace

expected<void, NetError> send_welcome(RelayClient& client, SyncReport& report) {
  NV_TRY(bool agent, own_identity_is_agent(client));
  if (agent) return {};
  NV_TRY(store::Store * store, store_of(client, "sending Welcomes"));
  auto welcomes = store::queued_welcomes(*store);
  if (!welcomes) return unexpected(NetError::store(std::move(welcomes.error())));
  for (const auto& w : *welcomes) {
    json::Value body;
    body.set("to", w.to_identity);
    body.set("room", w.room);
    body.set("seq", w.seq);
    body.set("bytes", base64_encode(w.bytes));
    NV_TRY(Answer answer, client.request("welcome", std::move(body)));
    const bool accepted = answer.succeeded();
    // The relay's own limit on stored Welcomes: this row goes out later.
    if (!accepted && answer.refused && *answer.refused == "rate limit") continue;
    if (answer.err && is_gone_refusal(*answer.err)) {
      // A room that went away would otherwise hold this row at the head of
      // the queue for good, and every room's step behind it.
      NV_TRY_VOID(settle_gone_room(client, w.room, *answer.err));
    } else if (answer.err && welcome_refused_for_good(*answer.err, w.to_identity)) {
      // Kept, it would fail every room's step from now on. The pass tells
      // it, whichever step met it.
      client.welcomes_dropped.emplace_back(w.room, w.to_identity, *answer.err);
    } else {
      NV_TRY(auto ignored, std::move(answer).ok_payload());
      (void)ignored;
    }
    if (auto deleted = store::delete_welcome(*store, w.id); !deleted)
      return unexpected(NetError::store(std::move(deleted.error())));
    if (accepted) ++report.welcomes_sent;
  }
  return {};
}

}  // namespace nolvane::core::net
