/*
 * Goes through rooms in the client's store and returns nothing to its caller, so a problem with
 * one room or range goes into the report and the loop moves on. What is done is remembered in the
 * client object, not in the store: asked_gaps grows as asks succeed, while rooms_owing_names is
 * emptied before any check is made.
 */
#include "core/sync/gap_asks.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/asks.h"
#include "core/ops/tell_added.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"

namespace nolvane::core::net {

void ask_history_gaps(RelayClient& client, SyncReport& report) {
  auto agent = own_identity_is_agent(client);
  if (!agent || *agent) return;
  auto store = store_of(client, "asking for skipped history");
  if (!store) return;
  auto rooms = store::room_ids(**store);
  if (!rooms) return;
  for (const std::string& room : *rooms) {
    auto gaps = store::room_gaps(**store, room);
    if (!gaps) {
      report.ask_errors.push_back(
          fmt::format("the gaps of room {} could not be read: {}", room, gaps.error().message()));
      continue;
    }
    for (const store::Gap& gap : *gaps) {
      auto key = std::make_tuple(room, gap.from, gap.to);
      // The key holds both ends of the range, so a gap whose bounds change counts as new: after 1
      // to 5 was asked, 1 to 7 would be asked too.
      if (client.asked_gaps.contains(key)) continue;
      auto asked = send_history_ask(client, room, gap.from, gap.to);
      if (!asked) {
        report.ask_errors.push_back(history_ask_failure(room, gap.from, gap.to, asked.error()));
        continue;
      }
      client.asked_gaps.insert(std::move(key));
    }
  }
}

void send_owed_names(RelayClient& client, SyncReport& report) {
  // Emptied before the first check, so each early return below drops the rooms too.
  std::set<std::string> rooms = std::exchange(client.rooms_owing_names, {});
  if (rooms.empty()) return;
  auto agent = own_identity_is_agent(client);
  if (agent && *agent) return;
  // A failed agent check is carried over as this error, so the branch below reports it and
  // own_person is not called.
  expected<std::string, NetError> person =
      agent ? own_person(client) : expected<std::string, NetError>(unexpected(agent.error()));
  if (!person) {
    report.ask_errors.push_back(fmt::format(
        "this device's person could not be read, so the names owed to devices taken back are not sent: {}",
        person.error().to_string()));
    return;
  }
  auto store = store_of(client, "sending names owed");
  if (!store) {
    report.ask_errors.push_back(fmt::format(
        "this device's person could not be read, so the names owed to devices taken back are not sent: {}",
        store.error().to_string()));
    return;
  }
  for (const std::string& room : rooms) {
    auto deleted = store::is_room_deleted(**store, room);
    // Read only when deleted could be read; otherwise false fills in and the message below takes
    // the error of deleted.
    auto left = deleted ? store::has_left_room(**store, room) : expected<bool, store::StoreError>(false);
    if (!deleted || !left) {
      report.ask_errors.push_back(
          fmt::format("room {} could not be read, so its name is not sent to the devices taken back: {}",
                      room, (!deleted ? deleted.error() : left.error()).message()));
      continue;
    }
    if (*deleted || *left) continue;
    auto holders = store::room_role_holders(**store, room);
    if (!holders) {
      report.ask_errors.push_back(
          fmt::format("the roles of room {} could not be read, so its name is not sent to the devices taken "
                      "back: {}",
                      room, holders.error().message()));
      continue;
    }
    if (!*holders) continue;
    // Roles are compared with the person, not the device identity, so it does not matter which of
    // the person's devices runs this.
    const bool may = (*holders)->owner == *person ||
                     std::ranges::find((*holders)->admins, *person) != (*holders)->admins.end();
    if (!may) continue;
    tell_added_devices(client, room);
    tell_added_devices_names(client, room);
  }
}

}  // namespace nolvane::core::net
