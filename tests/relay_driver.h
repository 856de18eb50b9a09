// The end-to-end driver: identities with real stores behind relay clients of
// a real nolvane-relay, and the steps of a sync pass for them one by one —
// the product's own outbox flush and Welcome step, and reading a room
// through the entry application and settling the away answer.
//
// Test code: every step throws std::runtime_error naming the step when the
// relay or a store fails. One thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/json.h"
#include "core/net/answer.h"
#include "core/net/client.h"
#include "core/net/entries.h"
#include "core/net/fixtures/live_relay.h"
#include "core/ops/sync_report.h"
#include "core/outbox/apply_entries.h"
#include "core/outbox/outbox.h"
#include "core/store/store.h"
#include "core/store/types.h"

namespace nolvane::e2e {

using core::net::RelayClient;
using core::store::Store;

// The relay this build made, or NOLVANE_RELAY_BIN.
std::string relay_binary();

// One identity (a device, or an agent of a person) with its own store.
struct Member {
  std::string identity;
  core::net::live::Person person;  // the account as the relay knows it
  std::unique_ptr<RelayClient> client;

  Store& store();
  std::string person_id() const { return person.person; }
};

// A new person signed up through the relay's test provider, with a store at
// `dir/name.db` that holds the person's account key and the device identity
// "{person}/{device}", published with Store's vouch and connected.
Member new_person_device(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                         std::string_view email, std::string_view nickname, std::string_view device);

// An agent identity "{person}/agent.{agent}.{device}" of `owner`'s person,
// with its own store, published by `owner` and connected by a client made
// with `options`.
Member new_agent(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                 Member& owner, std::string_view agent, std::string_view device,
                 core::net::ClientOptions options = {});

// Publishes `count` single-use key packages of the member's identity.
void publish_key_packages(Member& member, int count);
// Takes one key package of `identity` from the relay ("takeKeyPackage").
Bytes take_key_package(Member& by, std::string_view identity);

// Makes the room on the owner's store (group, roles, place 0) and opens it on
// the relay with the owner's signed opening record.
void open_room(Member& owner, std::string_view room, const core::store::RoomRoles& roles);

// Waits for the relay's Welcome notice of `room` to `member`.
core::net::event::Welcome wait_for_welcome(Member& member, std::string_view room);

// Joins the room from a Welcome as the sync pass does: fetches the adding
// change ("keyChange"), joins, and takes the room's roles and the owner's
// account key as the role chain and directory would give them.
void join_from_welcome(Member& member, const core::net::event::Welcome& welcome,
                       const core::store::RoomRoles& roles, const Member& owner);

// The room's owner puts the joiner in as the product does: takes one of the
// joiner's key packages, sends the change `change_id`, reads it back, sends
// the Welcome, and the joiner joins from it.
void add_to_room(Member& owner, Member& joiner, std::string_view room, std::string_view change_id,
                 const core::store::RoomRoles& roles);

// What the product's flush did with a room's waiting rows.
struct Flushed {
  core::net::SyncReport report;
  // The rows waiting before the flush that the room took, oldest first:
  // neither waiting after it nor failed nor dropped.
  std::vector<std::string> taken;
};

// Flushes the room's outbox with the sync pass's own flush
// (net::flush_room_outbox, at the client's clock); throws when it fails.
Flushed flush_outbox(Member& member, std::string_view room);

// Sends the waiting row `local_id` as the flush sends it (marked "sent,
// answer not seen", then net::send_room_entry) and throws the answer away,
// as when the connection breaks after the send. Gives the bytes sent.
Bytes send_and_lose_answer(Member& member, std::string_view room, std::string_view local_id);

// Hands the queued Welcomes to the relay with the sync pass's own step
// (net::send_welcome); throws when it fails. Gives how many the relay took.
int send_welcomes(Member& member);

// One "read" answer: a page of entries, or the away answer.
struct Page {
  std::vector<core::net::RoomEntry> entries;
  bool more = false;
  std::optional<json::Value> away;
};
Page read_page(Member& member, std::string_view room, std::int64_t from);

// What reading a room to its end did: each entry's change in place order,
// or the away answer, which the driver leaves to the caller to settle.
struct Reading {
  std::vector<core::outbox::RoomChange> changes;
  std::optional<json::Value> away;
};

// Reads `room` from the store's next place until the relay has no more and
// applies every page with the entry application, as the sync pass will.
// Every newcomer's signature key counts as seen. Stops at the first away
// answer, and once a page ends early (a waiting repair, a later epoch).
Reading read_room(Member& member, std::string_view room);

// Settles an away answer as the sync pass will (outbox::settle_skipped_range
// at `now`): the missed places become a gap and reading goes on at
// keptFrom. A missing or malformed keptFromEpoch or keptFromGroup leaves the
// room to be rejoined. Gives the newcomers of an own change to add again.
std::vector<std::string> settle_away(Member& member, std::string_view room, const json::Value& away,
                                     std::int64_t now);

// The "ok" payload of a request, or a throw with the step's name.
json::Value ok_of(RelayClient& client, std::string_view op, json::Value body);

// ---- A person's other device and synced settings ----

// Another device "{person}/{device}" of `owner`'s person, with its own store
// at `dir/name.db` holding the same account key, published through
// "POST /devices" with the owner's session and connected.
Member new_device(const std::string& server, const std::filesystem::path& dir, std::string_view name,
                  const Member& owner, std::string_view device);

// Writes a synced setting with put_setting, sends it ("putSetting") and
// raises the settings place to the version the relay answers, as the
// client's own step will; gives that version.
std::int64_t put_synced_setting(Member& member, std::string_view name, const json::Value& value);

// One setting of a "settings" page, as the relay listed it.
struct ListedSetting {
  std::string name;
  Bytes body;
  std::int64_t version = 0;
};
struct SettingsPage {
  std::vector<ListedSetting> settings;
  bool more = false;
};
// One "settings" page of the versions after `after`.
SettingsPage read_settings(Member& member, std::int64_t after);

// Waits for the relay's "settings" notice and takes it from the event
// queue; gives the version it names.
std::int64_t wait_for_settings_notice(Member& member);

}  // namespace nolvane::e2e

// ---- Role chains and queued Welcomes ----
namespace nolvane::e2e {

// Pins the account keys of `people` in the member's store and stores the
// room's role chain as the relay lists it ("rolesChain"), as the room's
// first read will; the store can then verify and extend the chain.
void take_role_chain(Member& member, std::string_view room, const std::vector<const Member*>& people);

// Puts a Welcome row into the member's queue as the entry application does
// once an own change that added `to` is in the room; gives its id.
std::int64_t queue_welcome(Member& member, std::string_view room, std::int64_t seq, std::string_view to,
                           const Bytes& bytes);

// "{person}/{device}" with a store at `store_path` holding the person's
// account key (or `account` instead), behind a client made with `options`;
// neither published nor connected.
Member member_with_store(const std::string& server, const std::filesystem::path& store_path,
                         const core::net::live::Person& person, std::string_view device,
                         core::net::ClientOptions options, const crypto::Ed25519KeyPair* account = nullptr);

// Waits up to 60 s for `done`, polling; false when it never held.
bool eventually(const std::function<bool()>& done);

}  // namespace nolvane::e2e
