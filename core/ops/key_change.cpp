#include "core/ops/key_change.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/directory.h"
#include "core/ops/key_package_check.h"
#include "core/ops/room_step.h"
#include "core/ops/tell_added.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/key_changes.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/repairs.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "proto/identity.h"

namespace nolvane::core::net {
namespace {

struct TakenPackage {
  std::string identity;
  Bytes bytes;
};

// One key package for each device to add; what the relay or the check
// refuses becomes a note. Only the request step itself ends the pass.
expected<std::vector<TakenPackage>, NetError> take_packages(
    RelayClient& client, const std::vector<const std::pair<std::string, Bytes>*>& to_add, std::int64_t now,
    std::vector<std::string>& notes) {
  std::vector<TakenPackage> taken;
  for (const auto* device : to_add) {
    const std::string& identity = device->first;
    NV_TRY(Answer answer, ask_key_package(client, identity));
    auto bytes = key_package_bytes(std::move(answer));
    if (!bytes) {
      notes.push_back(fmt::format("{}: {}", identity, bytes.error().to_string()));
      continue;
    }
    if (auto checked = check_key_package(*bytes, identity, device->second, now); !checked) {
      notes.push_back(fmt::format("{}: {}", identity, checked.error()));
      continue;
    }
    taken.push_back({identity, std::move(*bytes)});
  }
  return taken;
}

// Commits the room's change, runs the room step and reads what became of it.
expected<void, NetError> commit_room(RelayClient& client, store::Store& store, std::string_view room,
                                     const std::vector<TakenPackage>& packages,
                                     const std::vector<std::string>& to_remove, std::int64_t now,
                                     RoomOutcome& outcome, bool& finished) {
  const std::string change_id = records::new_message_id();
  std::vector<Bytes> bytes;
  for (const TakenPackage& package : packages) bytes.push_back(package.bytes);
  NV_TRY(auto sealed, from_store(outbox::enqueue_change(store, room, change_id, bytes, to_remove, now)));
  (void)sealed;
  NV_TRY(SyncReport report, flush_and_confirm_room(client, room));
  for (const auto& [id, reason] : report.post_failures) {
    if (id != change_id) continue;
    outcome.notes.push_back(fmt::format("the room refused the key change: {}", reason));
    finished = false;
    return {};
  }
  if (std::ranges::find(report.dropped_changes, change_id) != report.dropped_changes.end()) {
    // The room now holds the other device's change, which may have left the
    // old devices in; the next run reads the room as it is and finishes then.
    outcome.notes.emplace_back(kKeyChangeOtherFirst);
    finished = false;
    return {};
  }
  for (const TakenPackage& package : packages) outcome.added.push_back(package.identity);
  outcome.removed = to_remove;
  if (!packages.empty()) {
    tell_added_devices(client, room);
    tell_added_devices_names(client, room);
  }
  if (!outcome.notes.empty()) finished = false;
  // A change the room has not placed yet (held, or placed but not read) is
  // not done: a later run waits for it and then finds the room up to date.
  NV_TRY(bool waiting, from_store(store::has_pending_change(store, room)));
  if (waiting) finished = false;
  return {};
}

// The person's devices among the room's members; agents of the person count among them.
expected<std::vector<std::string>, NetError> devices_of(const store::Store& store, std::string_view room,
                                                        std::string_view person) {
  NV_TRY(const std::vector<std::string> members, from_store(store::room_members(store, room)));
  std::vector<std::string> devices;
  for (const std::string& member : members) {
    if (proto::split_person(member) == std::optional<std::string_view>(person)) devices.push_back(member);
  }
  return devices;
}

// True when an own change of the room is in the outbox but no longer waits
// to be sent: a placed one is settled only by reading the room (a failed one
// stays whatever is read).
expected<bool, NetError> change_past_sending(const store::Store& store, std::string_view room) {
  NV_TRY(bool pending, from_store(store::has_pending_change(store, room)));
  if (!pending) return false;
  NV_TRY(const auto waiting, from_store(store::waiting_outbox_rows(store, room)));
  return std::ranges::none_of(waiting, [](const store::WaitingOutboxRow& row) { return row.is_change; });
}

}  // namespace

expected<void, NetError> refresh_person_devices(RelayClient& client, const DeviceRefresh& refresh,
                                                std::vector<RoomOutcome>& outcomes, bool& finished) {
  NV_TRY(store::Store * store, store_of(client, "refreshing a person's devices"));
  NV_TRY(const std::vector<std::string> rooms, from_store(store::room_ids(*store)));
  // Rooms whose last device of the person was removed since the key changed.
  NV_TRY(const std::vector<std::string> noted, from_store(store::take_back_rooms(*store, refresh.person)));
  for (const std::string& room : rooms) {
    NV_TRY(store::RoomState state, from_store(store::room_state(*store, room)));
    if (state.gone()) continue;
    const bool is_noted = std::ranges::find(noted, room) != noted.end();
    NV_TRY(std::vector<std::string> devices, devices_of(*store, room, refresh.person));
    NV_TRY(bool sent, change_past_sending(*store, room));
    if (!state.held_back() && (!devices.empty() || is_noted) && sent) {
      // An own change already placed (a removal the relay listed at the
      // person's reset, often) waits only to be read back: reading now lets
      // the take-back go on instead of waiting for the next hourly run.
      NV_TRY(SyncReport read, flush_and_confirm_room(client, room));
      (void)read;
      NV_TRY(state, from_store(store::room_state(*store, room)));
      if (state.gone()) continue;
      NV_TRY(devices, devices_of(*store, room, refresh.person));
    }
    RoomOutcome outcome{.room = room};
    // Before the members: a room out of step cannot change them whoever is in it.
    if (state.held_back()) {
      outcome.notes.emplace_back(kKeyChangeRejoinFirst);
      outcomes.push_back(std::move(outcome));
      finished = false;
      continue;
    }
    if (devices.empty() && !is_noted) continue;
    std::vector<std::string> to_remove;
    for (const std::string& device : devices) {
      if (!refresh.listed.contains(device)) to_remove.push_back(device);
    }
    std::vector<const std::pair<std::string, Bytes>*> to_add;
    for (const auto& entry : refresh.vouched) {
      if (std::ranges::find(devices, entry.first) != devices.end()) continue;
      // An identity listed twice is added once: two adds of one identity would break the group.
      if (std::ranges::any_of(to_add, [&](const auto* other) { return other->first == entry.first; }))
        continue;
      to_add.push_back(&entry);
    }
    if (to_remove.empty() && to_add.empty()) {
      outcome.notes.emplace_back(kKeyChangeUpToDate);
      outcomes.push_back(std::move(outcome));
      continue;
    }
    // Any change row, placed-but-unread and failed ones too: the store takes
    // one change per room, and refusing here keeps the other rooms going.
    NV_TRY(bool waiting, from_store(store::has_pending_change(*store, room)));
    if (waiting) {
      outcome.notes.emplace_back(kKeyChangeAlreadyWaiting);
      outcomes.push_back(std::move(outcome));
      finished = false;
      continue;
    }
    NV_TRY(std::vector<TakenPackage> packages, take_packages(client, to_add, refresh.now, outcome.notes));
    if (packages.empty()) {
      // Never take the person's last devices out without a new one coming in.
      const bool keeps_one = devices.size() > to_remove.size();
      if (to_remove.empty() || !keeps_one) {
        if (!to_remove.empty()) outcome.notes.emplace_back(kKeyChangeNoneAdded);
        outcomes.push_back(std::move(outcome));
        finished = false;
        continue;
      }
    }
    NV_TRY_VOID(commit_room(client, *store, room, packages, to_remove, refresh.now, outcome, finished));
    outcomes.push_back(std::move(outcome));
  }
  return {};
}

expected<KeyChangeOutcome, NetError> accept_account_key_change(RelayClient& client, std::string_view person,
                                                               BytesView new_key) {
  NV_TRY(store::Store * store, store_of(client, "accepting an account key"));
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  // Committed on its own: the acceptance stays whatever fails below.
  NV_TRY_VOID(from_store(store::accept_key_change(*store, person, new_key, now)));
  KeyChangeOutcome outcome{.person = std::string(person)};
  bool finished = true;

  NV_TRY(const Answer answer, client.request("personDevices", person_devices_request(person)));
  if (answer.err) {
    return unexpected(
        NetError::refused(fmt::format("the directory does not hold {}: {}", person, *answer.err)));
  }
  std::optional<PersonDevices> entry = parse_person_devices(answer.ok);
  if (!entry) {
    return unexpected(
        NetError::unexpected(fmt::format("the directory answer for {} is missing its devices", person)));
  }
  if (entry->person != person) {
    return unexpected(NetError::unexpected("the server answered a different person than asked for"));
  }
  NV_TRY(const auto nickname, from_store(store::person_nickname(*store, person)));
  if (auto same = check_answered_nickname(nickname, entry->nickname); !same) {
    return unexpected(NetError::refused(std::move(same.error())));
  }
  if (!same_bytes(entry->account_key, new_key)) {
    // The user compared a key the person no longer has: nothing to carry out.
    outcome.notes.push_back({std::string(person), std::string(kYetAnotherKey)});
    NV_TRY_VOID(from_store(store::take_back_key_change(*store, person, new_key, now)));
    return outcome;
  }

  DeviceRefresh refresh{.person = std::string(person), .now = now};
  for (DirectoryDevice& device : entry->devices) {
    if (proto::split_person(device.identity) != std::optional<std::string_view>(person)) {
      outcome.notes.push_back({device.identity, std::string(kDeviceOfAnotherPerson)});
      continue;
    }
    refresh.listed.insert(device.identity);
    if (!check_vouch(device.identity, new_key, device.signature_key, device.vouch)) {
      outcome.notes.push_back({device.identity, std::string(kVouchFailsAcceptedKey)});
      continue;
    }
    // Replaces an entry confirmed under the key before it was accepted.
    client.vouched_keys[device.identity] = RelayClient::VouchedKey{device.signature_key, true};
    refresh.vouched.emplace_back(device.identity, std::move(device.signature_key));
  }
  NV_TRY_VOID(refresh_person_devices(client, refresh, outcome.rooms, finished));
  if (finished) NV_TRY_VOID(from_store(store::take_back_key_change(*store, person, new_key, now)));
  return outcome;
}

}  // namespace nolvane::core::net
