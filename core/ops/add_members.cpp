/*
 * Adds devices to a room in a single commit. Both entry points first drop present members and
 * duplicates, then take one key package per remaining device, check it against that device's
 * vouched signature key, and hand them all to commit_adds, which queues the change, runs the room
 * step and looks for its outcome. They share client.vouched_keys: add_members fills gaps in it
 * through the directory, while add_devices writes entries its caller has already checked. A
 * failure before the commit queues nothing, so a room never gets part of a list.
 */
#include "core/ops/add_members.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "base/json.h"
#include "core/net/clock.h"
#include "core/net/own_identity.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/key_package_check.h"
#include "core/ops/room_step.h"
#include "core/ops/tell_added.h"
#include "core/outbox/outbox.h"
#include "core/records/ids.h"
#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {
namespace {

// A key package taken for `identity` and checked against `signature_key`.
expected<Bytes, NetError> take_checked_package(RelayClient& client, std::string_view identity,
                                               BytesView signature_key) {
  NV_TRY(Bytes package, take_key_package(client, identity));
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  if (auto checked = check_key_package(package, identity, signature_key, now); !checked) {
    return unexpected(NetError::refused(std::move(checked.error())));
  }
  return package;
}

// Queues one commit adding the packages, runs the room step and reads what
// became of the change; then tells the newcomers.
expected<void, NetError> commit_adds(RelayClient& client, store::Store& store, std::string_view room,
                                     const std::vector<Bytes>& packages) {
  // Made here so that the report of the room step can be searched for this very change; it may
  // also carry the outcome of others.
  const std::string local_id = records::new_message_id();
  NV_TRY(std::int64_t now, now_ms(client.clock()));
  NV_TRY(auto sealed, from_store(outbox::enqueue_change(store, room, local_id, packages, {}, now)));
  (void)sealed;
  // Success here means that the step ran, not that the change was placed. The two checks below
  // find out whether it was refused or lost to another member's change.
  NV_TRY(SyncReport report, flush_and_confirm_room(client, room));
  for (const auto& [id, reason] : report.post_failures) {
    if (id == local_id) return unexpected(NetError::refused(reason));
  }
  if (std::ranges::find(report.dropped_changes, local_id) != report.dropped_changes.end()) {
    return unexpected(NetError::refused(std::string(kAddLostRace)));
  }
  // Reached once the change was neither refused nor dropped, so nobody is told about a room they
  // did not join.
  if (!packages.empty()) {
    tell_added_devices(client, room);
    tell_added_devices_names(client, room);
  }
  return {};
}

}  // namespace

expected<Answer, NetError> ask_key_package(RelayClient& client, std::string_view identity) {
  json::Value body;
  body.set("identity", identity);
  return client.request("takeKeyPackage", std::move(body));
}

// Uses up the answer. A refusal by the relay comes out as an error from ok_payload, a missing or
// malformed "bytes" as one from answer_base64.
expected<Bytes, NetError> key_package_bytes(Answer answer) {
  NV_TRY(json::Value payload, std::move(answer).ok_payload());
  return answer_base64(payload, "bytes");
}

expected<Bytes, NetError> take_key_package(RelayClient& client, std::string_view identity) {
  NV_TRY(Answer answer, ask_key_package(client, identity));
  return key_package_bytes(std::move(answer));
}

// Nothing is remembered until all checks pass: account key, then vouch, then nickname. The store
// and vouched_keys are written last, so a refused answer adds no trusted key.
expected<void, NetError> look_up_vouched_key(RelayClient& client, std::string_view identity) {
  NV_TRY(store::Store * store, store_of(client, "looking up a device"));
  NV_TRY(std::string_view person, split_identity(identity));
  json::Value body;
  body.set("identity", identity);
  NV_TRY(Answer answer, client.request("lookup", std::move(body)));
  if (answer.err) {
    return unexpected(
        NetError::refused(fmt::format("the directory does not hold {}: {}", identity, *answer.err)));
  }
  std::optional<LookupEntry> entry = parse_directory_device(answer.ok);
  if (!entry) {
    return unexpected(
        NetError::unexpected(fmt::format("the directory answer for {} is missing a key", identity)));
  }
  NV_TRY(std::optional<Bytes> pinned, from_store(store::person_account_key(*store, person)));
  // A pinned account key that differs from the directory's ends the lookup. The change is recorded
  // first, so that it is on file for the user, and the pin itself is not replaced here.
  if (pinned && *pinned != entry->account_key) {
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    NV_TRY_VOID(from_store(store::record_key_change(*store, person, *pinned, entry->account_key, now)));
    return unexpected(NetError::refused(fmt::format("{}'s account key changed; not trusted", person)));
  }
  // Without a pin, the vouch is checked with the account key from this same answer, which becomes
  // the pinned one through remember_person below.
  const Bytes& account_key = pinned ? *pinned : entry->account_key;
  if (!check_vouch(identity, account_key, entry->signature_key, entry->vouch)) {
    return unexpected(NetError::refused(
        fmt::format("the vouch for {} does not check out with {}'s account key", identity, person)));
  }
  NV_TRY(std::optional<std::string> stored, from_store(store::person_nickname(*store, person)));
  if (auto same = check_answered_nickname(stored, entry->nickname); !same) {
    return unexpected(NetError::refused(std::move(same.error())));
  }
  NV_TRY_VOID(from_store(store::remember_person(*store, person, account_key, entry->nickname)));
  client.vouched_keys[std::string(identity)] = RelayClient::VouchedKey{entry->signature_key, true};
  return {};
}

expected<void, NetError> add_members(RelayClient& client, std::string_view room,
                                     const std::vector<std::string>& identities) {
  NV_TRY(store::Store * store, store_of(client, "adding members"));
  NV_TRY(bool agent, own_identity_is_agent(*store));
  NV_TRY_VOID(refuse_for_agent(agent, "add anyone to a room"));
  std::vector<std::string> wanted;
  // Leaves out members and repeats but keeps the order: given a, b, a with b already in the room,
  // wanted becomes just a.
  for (const std::string& identity : identities) {
    NV_TRY(bool present, from_store(store::holds_room_leaf(*store, room, identity)));
    if (!present && std::ranges::find(wanted, identity) == wanted.end()) wanted.push_back(identity);
  }
  if (wanted.empty()) return {};
  std::vector<Bytes> packages;
  for (const std::string& identity : wanted) {
    auto known = client.vouched_keys.find(identity);
    // A key seen under an account key the user has not accepted is not trusted for adding.
    if (known == client.vouched_keys.end() || !known->second.accepted) {
      NV_TRY_VOID(look_up_vouched_key(client, identity));
    }
    NV_TRY(Bytes package, take_key_package(client, identity));
    // Searched again because look_up_vouched_key may have added or replaced the entry since
    // `known` was set.
    known = client.vouched_keys.find(identity);
    if (known == client.vouched_keys.end() || !known->second.accepted) {
      return unexpected(NetError::unexpected(fmt::format("no vouched signature key for {}", identity)));
    }
    NV_TRY(std::int64_t now, now_ms(client.clock()));
    if (auto checked = check_key_package(package, identity, known->second.key, now); !checked) {
      return unexpected(NetError::refused(std::move(checked.error())));
    }
    packages.push_back(std::move(package));
  }
  return commit_adds(client, *store, room, packages);
}

// The returned list is filled as packages arrive but reaches the caller only after commit_adds
// succeeds.
expected<std::vector<std::string>, NetError> add_devices(RelayClient& client, std::string_view room,
                                                         const std::vector<DirectoryDevice>& devices) {
  NV_TRY(store::Store * store, store_of(client, "adding devices"));
  NV_TRY(std::vector<std::string> members, from_store(store::room_members(*store, room)));
  std::vector<const DirectoryDevice*> kept;
  for (const DirectoryDevice& device : devices) {
    // binary_search needs room_members to give its list in ascending order; an unsorted list could
    // miss a member and add it twice.
    if (std::ranges::binary_search(members, device.identity)) continue;
    if (std::ranges::any_of(kept, [&](const DirectoryDevice* k) { return k->identity == device.identity; }))
      continue;
    client.vouched_keys[device.identity] = RelayClient::VouchedKey{device.signature_key, true};
    // Points into the caller's vector, which outlives this call and is not changed by it.
    kept.push_back(&device);
  }
  if (kept.empty()) return std::vector<std::string>();
  std::vector<Bytes> packages;
  std::vector<std::string> added;
  for (const DirectoryDevice* device : kept) {
    NV_TRY(Bytes package, take_checked_package(client, device->identity, device->signature_key));
    packages.push_back(std::move(package));
    added.push_back(device->identity);
  }
  NV_TRY_VOID(commit_adds(client, *store, room, packages));
  // Until here the list follows the order of `devices`; sorting gives the byte order promised to
  // callers.
  std::ranges::sort(added);
  return added;
}

}  // namespace nolvane::core::net
