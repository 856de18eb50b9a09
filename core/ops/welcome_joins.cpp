/*
 * Turns Welcomes from the relay into joined rooms. join_welcomes hands them one by one to
 * take_welcome, which tries the waiting repair first, then a room still held, and last the
 * ordinary join. Both joins end in settle_join, and a failed ordinary join goes to
 * report_bad_welcome before the error is returned. The caller's SyncReport collects the results
 * along the way, and the client remembers the Welcome ids already answered as bad.
 */
#include "core/ops/welcome_joins.h"

#include <utility>

#include "base/json.h"
#include "core/net/store_adapter.h"
#include "core/ops/lookups.h"
#include "core/ops/room_step.h"
#include "core/ops/settings_ops.h"
#include "core/rooms/repairs.h"
#include "core/rooms/welcome_join.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"

namespace nolvane::core::net {
namespace {

// Folds both kinds of failure into one error: a request that got no answer, and an answer that is
// not ok.
expected<json::Value, NetError> ask(RelayClient& client, std::string_view op, json::Value body) {
  NV_TRY(Answer answer, client.request(op, std::move(body)));
  return std::move(answer).ok_payload();
}

expected<void, NetError> welcome_taken(RelayClient& client, const event::Welcome& welcome) {
  json::Value body;
  body.set("welcome", welcome.welcome);
  NV_TRY(auto ignored, ask(client, "welcomeTaken", std::move(body)));
  (void)ignored;
  return {};
}

// A device that left or was removed takes a Welcome even while it holds the
// room's group.
expected<bool, NetError> still_in_room(const store::Store& store, std::string_view room) {
  // False here means the group is to be rejoined, so the left mark need not be read.
  NV_TRY(bool current, from_store(store::rejoin_state(store, room)));
  if (!current) return false;
  NV_TRY(bool left, from_store(store::has_left_room(store, room)));
  return !left;
}

// After either join: the room is ours again, read at once, and told our name.
expected<void, NetError> settle_join(RelayClient& client, store::Store& store, const event::Welcome& welcome,
                                     SyncReport& report) {
  // still_in_room reads this mark, so it is cleared before the relay calls below, which can fail
  // and end the function early.
  NV_TRY_VOID(from_store(store::unmark_room_left(store, welcome.room)));
  NV_TRY_VOID(welcome_taken(client, welcome));
  NV_TRY(SyncReport room_report, flush_and_confirm_room(client, welcome.room));
  report.merge(std::move(room_report));
  send_room_display_name(client, welcome.room);
  return {};
}

// Once per client and Welcome id, and only once the relay answered: a lost
// request is tried again by a later pass.
void report_bad_welcome(RelayClient& client, const event::Welcome& welcome, SyncReport& report) {
  if (client.bad_welcome_ids.contains(welcome.welcome)) return;
  json::Value body;
  body.set("room", welcome.room);
  body.set("seq", welcome.seq);
  // Calls request directly instead of ask, because a lost request and a refusal by the relay must
  // be told apart here.
  auto answer = client.request("welcomeBad", std::move(body));
  if (!answer) {
    report.bad_welcome_failures.emplace_back(welcome.room, answer.error().to_string());
    return;
  }
  // Stored before looking at err: a refusal is an answer too, and asking again in a later pass
  // would not change it.
  client.bad_welcome_ids.insert(welcome.welcome);
  if (answer->err) {
    report.bad_welcome_failures.emplace_back(welcome.room, *answer->err);
  } else {
    report.bad_welcomes.emplace_back(welcome.room, welcome.seq);
  }
}

}  // namespace

expected<bool, NetError> take_welcome(RelayClient& client, const event::Welcome& welcome,
                                      SyncReport& report) {
  NV_TRY(store::Store * store, store_of(client, "joining from a Welcome"));
  // Checked before still_in_room, since a device waiting for a repair may still hold the room's
  // old group and would then just acknowledge the Welcome.
  NV_TRY(auto repair, from_store(store::waiting_repair(*store, welcome.room)));
  // A repair's Welcomes are queued at the place after its entry (Q + 1).
  if (repair && repair->seq >= 0 && welcome.seq == static_cast<std::uint64_t>(repair->seq) + 1) {
    // A failure here returns without "welcomeTaken" or "welcomeBad", so the relay is told nothing
    // about this Welcome.
    NV_TRY_VOID(look_up_and_retry(client, [&](const rooms::SeenPairCheck& check) {
      return rooms::join_waiting_repair(*store, welcome.room, welcome.bytes, check);
    }));
    NV_TRY_VOID(settle_join(client, *store, welcome, report));
    return true;
  }
  NV_TRY(bool current, still_in_room(*store, welcome.room));
  if (current) {
    NV_TRY(std::uint64_t next, from_store(store::next_seq(*store, welcome.room)));
    // With next at 6, a Welcome at 6 or 8 triggers a read, and one at 4 does not.
    if (welcome.seq >= next) {
      // A Welcome past what this device has read: its own removal may stand
      // before it, and once read, the Welcome adds it back.
      NV_TRY(SyncReport read, flush_and_confirm_room(client, welcome.room));
      report.merge(std::move(read));
      // Asked again because the read may have changed the answer; if the device was removed
      // meanwhile, the ordinary join below follows.
      NV_TRY(current, still_in_room(*store, welcome.room));
    }
  }
  if (current) {
    NV_TRY_VOID(welcome_taken(client, welcome));
    // False means handled without joining, which is not a failure.
    return false;
  }
  json::Value body;
  body.set("room", welcome.room);
  body.set("seq", welcome.seq);
  NV_TRY(json::Value change, ask(client, "keyChange", std::move(body)));
  NV_TRY(Bytes change_bytes, answer_base64(change, "bytes"));
  // The join is given the place plus one as a signed number. INT64_MAX itself would overflow
  // there, so INT64_MAX - 1 is the largest place let through.
  if (welcome.seq >= static_cast<std::uint64_t>(INT64_MAX)) {
    return unexpected(NetError::unexpected("a Welcome's place is too large"));
  }
  std::vector<std::string> dropped;
  auto joined =
      look_up_and_retry(client, [&](const rooms::SeenPairCheck& check) -> expected<void, store::StoreError> {
        NV_TRY(dropped, rooms::join_room_from_welcome(*store, welcome.room, welcome.room, welcome.bytes,
                                                      static_cast<std::int64_t>(welcome.seq) + 1,
                                                      change_bytes, check));
        return {};
      });
  if (!joined) {
    report_bad_welcome(client, welcome, report);
    return unexpected(std::move(joined.error()));
  }
  // Reached after a successful join, so a failed one lists no dropped changes.
  for (std::string& id : dropped) report.dropped_changes.push_back(std::move(id));
  NV_TRY_VOID(settle_join(client, *store, welcome, report));
  return true;
}

WelcomesTaken join_welcomes(RelayClient& client, const std::vector<event::Welcome>& welcomes,
                            SyncReport& report) {
  WelcomesTaken taken;
  for (const event::Welcome& welcome : welcomes) {
    auto joined = take_welcome(client, welcome, report);
    if (!joined) {
      report.welcome_failures.emplace_back(welcome.room, joined.error().to_string());
      continue;
    }
    // Rooms whose Welcome was merely acknowledged count as visited too.
    taken.visited.insert(welcome.room);
    taken.joined = taken.joined || *joined;
  }
  return taken;
}

}  // namespace nolvane::core::net
