/*
 * Finds people in shared rooms whose account key in the relay's directory no longer matches the
 * one this store knows, and reruns accepted key changes that still owe a take-back.
 * check_key_resets gathers the people from the rooms and run_check asks the relay about them in
 * batches. Each person named in an answer goes through check_reset_person, which looks up the
 * directory entry and records a differing key. check_removed_people reaches that same step from a
 * room's removals instead. What the steps find collects in the SyncReport.
 */
#include "core/ops/key_resets.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/clock.h"
#include "core/net/entries.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"
#include "core/ops/directory.h"
#include "core/ops/key_change.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

// Everyone sharing a room with this identity, the own person left out, sorted.
expected<std::vector<std::string>, NetError> people_to_check(store::Store& store) {
  NV_TRY(const std::string own, own_person(store));
  // The set drops people met in several rooms or with several devices, and its order is what makes
  // the batches ascending.
  std::set<std::string> people;
  NV_TRY(const std::vector<std::string> rooms, from_store(store::room_ids(store)));
  for (const std::string& room : rooms) {
    NV_TRY(const std::vector<std::string> members, from_store(store::room_members(store, room)));
    for (const std::string& member : members) {
      auto person = split_identity(member);
      // One identity that does not split ends the whole collection, so the check fails before
      // anything is sent.
      if (!person) return unexpected(person.error());
      if (*person != own) people.emplace(*person);
    }
  }
  return std::vector<std::string>(people.begin(), people.end());
}

expected<std::vector<std::string>, NetError> run_check(RelayClient& client,
                                                       const std::vector<std::string>& people,
                                                       std::vector<std::string>& changed) {
  NV_TRY(store::Store * store, store_of(client, "checking who started over"));
  NV_TRY(const std::int64_t since, from_store(store::key_reset_checked_at(*store)));
  std::optional<std::int64_t> smallest;
  for (std::size_t first = 0; first < people.size(); first += kPeoplePerKeyResets) {
    // The last batch may be short: 2500 people give the ranges 0 to 1000, 1000 to 2000 and 2000 to
    // 2500.
    const std::size_t last = std::min(people.size(), first + kPeoplePerKeyResets);
    json::Array batch;
    for (std::size_t i = first; i < last; ++i) batch.emplace_back(people[i]);
    json::Value body;
    body.set("people", json::Value(std::move(batch)));
    // Read once before the loop, so every batch asks from the same time even though the answers
    // carry different ones.
    body.set("since", since);
    NV_TRY(const Answer answer, client.request("keyResets", std::move(body)));
    if (answer.err) {
      return unexpected(
          NetError::refused(fmt::format("the relay refused the key reset check: {}", *answer.err)));
    }
    NV_TRY(const KeyResets resets, parse_key_resets_answer(answer.ok));
    // The smallest: a reset between two batches' answers is then met next time.
    smallest = smallest ? std::min(*smallest, resets.at) : resets.at;
    for (const std::string& person : resets.people) {
      // An error here drops the names gathered in `changed`, since the caller reads only the
      // returned value.
      NV_TRY(const bool is_changed, check_reset_person(client, person));
      if (is_changed) changed.push_back(person);
    }
  }
  // Written only after every batch and every named person went through. An early return leaves the
  // old time in place, so the next check asks about the same span again.
  if (smallest) NV_TRY_VOID(from_store(store::set_key_reset_checked_at(*store, *smallest)));
  return changed;
}

}  // namespace

expected<bool, NetError> check_reset_person(RelayClient& client, std::string_view person) {
  NV_TRY(store::Store * store, store_of(client, "checking who started over"));
  NV_TRY(const Answer answer, client.request("personDevices", person_devices_request(person)));
  if (answer.err) {
    return unexpected(
        NetError::refused(fmt::format("the directory does not hold {}: {}", person, *answer.err)));
  }
  std::optional<PersonDevices> entry = parse_person_devices(answer.ok);
  if (!entry || entry->account_key.empty()) {
    return unexpected(
        NetError::unexpected(fmt::format("the directory answer for {} is missing its account key", person)));
  }
  // Without this, another person's key would be compared with, and recorded against, the person
  // asked for.
  if (entry->person != person) {
    return unexpected(NetError::unexpected("the server answered a different person than asked for"));
  }
  NV_TRY(const std::optional<Bytes> known, from_store(store::person_account_key(*store, person)));
  // Nothing known means nothing to compare: a stranger's key is not news.
  if (!known || *known == entry->account_key) return false;
  NV_TRY(const auto nickname, from_store(store::person_nickname(*store, person)));
  // Comes before the write, so a nickname that fails the check leaves no key change behind.
  if (auto same = check_answered_nickname(nickname, entry->nickname); !same) {
    return unexpected(NetError::refused(std::move(same.error())));
  }
  NV_TRY(const std::int64_t now, now_ms(client.clock()));
  NV_TRY_VOID(from_store(store::record_key_change(*store, person, *known, entry->account_key, now)));
  return true;
}

expected<void, NetError> check_removed_people(RelayClient& client, std::string_view room,
                                              const std::vector<std::string>& removals, SyncReport& report) {
  if (removals.empty()) return {};
  NV_TRY(store::Store * store, store_of(client, "checking removed people"));
  NV_TRY(const std::string own, own_person(*store));
  std::set<std::string> people;
  for (const std::string& identity : removals) {
    NV_TRY(const std::string_view person, split_identity(identity));
    if (person == own || people.contains(std::string(person))) continue;
    // Listed at an earlier read: checked then.
    NV_TRY(const bool known, from_store(store::is_removed_from_room(*store, room, identity)));
    // The skip is per device: a person with one device listed earlier and another listed now still
    // gets in through the new one.
    if (known) continue;
    NV_TRY(const bool holds, from_store(store::holds_room_leaf(*store, room, identity)));
    if (holds) people.emplace(person);
  }
  // Read once for the whole loop. Changes recorded below are not in it, but the set holds each
  // person once, so none is checked twice.
  NV_TRY(const std::vector<store::KeyChange> waiting, from_store(store::unaccepted_key_changes(*store)));
  for (const std::string& person : people) {
    // A new key already waits for the user: the removal notes its room.
    if (std::ranges::any_of(waiting, [&](const store::KeyChange& c) { return c.person == person; })) continue;
    auto changed = check_reset_person(client, person);
    if (!changed) {
      // Refused also covers a nickname that failed its check, so such a person is passed over too.
      const NetError::Kind kind = changed.error().kind();
      // Only an extra look: the room's read goes on without it.
      if (kind == NetError::Kind::Refused || kind == NetError::Kind::Unexpected) continue;
      return unexpected(std::move(changed.error()));
    }
    if (*changed) report.changed_keys.push_back(person);
  }
  return {};
}

void check_key_resets(RelayClient& client, SyncReport& report) {
  // The lambda gives the early returns of NV_TRY one place to land, so that this void function can
  // turn any error into report text.
  auto outcome = [&]() -> expected<std::vector<std::string>, NetError> {
    NV_TRY(store::Store * store, store_of(client, "checking who started over"));
    NV_TRY(const std::vector<std::string> people, people_to_check(*store));
    std::vector<std::string> changed;
    if (people.empty()) return changed;
    return run_check(client, people, changed);
  }();
  if (!outcome) {
    client.directory_failed();
    report.key_reset_error = outcome.error().to_string();
    return;
  }
  client.directory_done();
  for (std::string& person : *outcome) report.changed_keys.push_back(std::move(person));
}

void finish_take_backs(RelayClient& client, SyncReport& report) {
  auto store = store_of(client, "finishing take-backs");
  if (!store) {
    report.take_back_failures.emplace_back(
        "", fmt::format("the unfinished take-backs could not be read: {}", store.error().to_string()));
    return;
  }
  auto changes = store::accepted_key_changes(**store);
  if (!changes) {
    report.take_back_failures.emplace_back(
        "", fmt::format("the unfinished take-backs could not be read: {}", changes.error().message()));
    return;
  }
  for (const store::KeyChange& change : *changes) {
    auto done = accept_account_key_change(client, change.person, change.new_key);
    // A change that fails stays accepted in the store, so a later due run tries it again.
    if (!done) report.take_back_failures.emplace_back(change.person, done.error().to_string());
  }
}

void run_key_reset_steps(RelayClient& client, SyncReport& report) {
  // Asked once for both steps. The check marks itself done or failed, which moves the next due
  // time, so asking again before the take-backs would skip them.
  if (!client.directory_refresh_due()) return;
  check_key_resets(client, report);
  finish_take_backs(client, report);
}

}  // namespace nolvane::core::net
