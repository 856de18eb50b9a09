/*
 * Answers the people and device commands by joining the local store's knowledge with relay
 * requests. A body checks its arguments, takes the state lock and connects through
 * people_connected_device, then runs its relay step inside over_lent_client. That step has two
 * layers of failure: the outer one means the client could not be lent, the inner one is the relay
 * work's own NetError, and both must be checked before the value is used. Starting a private chat
 * looks in the store first and connects only when no chat is found. Commands that change something
 * let the lock go before they emit `changed`.
 */
#include "app/commands/people_commands.h"

#include <fmt/format.h>

#include <utility>

#include "app/checks/device_checks.h"
#include "app/errors/error_path.h"
#include "app/errors/readable.h"
#include "app/loop/event_forwarder.h"
#include "app/report_hook.h"
#include "app/rows/account_rows.h"
#include "app/rows/list_shaping.h"
#include "app/rows/member_rows.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/net/refusals.h"
#include "core/net/store_adapter.h"
#include "core/ops/add_members.h"
#include "core/ops/devices.h"
#include "core/ops/directory.h"
#include "core/ops/private_chat.h"
#include "core/ops/store_lookups.h"
#include "core/records/ids.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/store/identity.h"
#include "core/store/private_chats.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::commands {

namespace {

using core::net::NetError;

// The client and its store under the held lock, after connecting.
struct PeopleDevice {
  // Both pointers are borrowed from the state behind the lock, so a PeopleDevice must not be kept
  // once that lock is let go.
  core::net::RelayClient* client = nullptr;
  core::store::Store* store = nullptr;
};

// Connecting comes first, and a failure there ends the command before the client is asked for.
// Errors come back as plain text because the bodies pass them to ui_error.
expected<PeopleDevice, std::string> people_connected_device(CoreLock& lock) {
  NV_TRY_VOID(connect_this_device(lock));
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(*lock));
  auto store = core::net::store_of(*client, "this command");
  if (!store) return unexpected(store.error().to_string());
  return PeopleDevice{client, *store};
}

// The person's devices from the directory, checked against the account key
// this store knows (pinned on first sight).
expected<std::vector<core::net::DirectoryDevice>, NetError> people_resolve(PeopleDevice device,
                                                                           std::string_view name) {
  // The raw answer is not used directly: resolve_person_for_room checks it against the people in
  // the store, and only the device half of the resulting pair is handed on.
  NV_TRY(const core::net::Answer answer,
         device.client->request("personDevices", core::net::person_devices_request(name)));
  core::net::StoreKnownPeople people(*device.store);
  NV_TRY(auto resolved, core::net::resolve_person_for_room(people, name, answer, device.client->clock()));
  return std::move(resolved.second);
}

// Adding people is the owner's and admins' right, and never into a private
// chat; the relay and every member refuse such a change anyway, so it is
// stopped before anything is asked or sent.
expected<void, std::string> check_may_add(const core::store::Store& store, std::string_view room) {
  NV_TRY(const rows::RoomRights rights, rows::room_roles_row(store, room));
  if (rights.can_add) return {};
  // The right is already denied here; the roles are read only to choose the words. A failed read
  // is told as such, so that it is not mistaken for a missing right.
  auto roles = core::store::room_roles(store, room);
  if (!roles) {
    return unexpected(fmt::format("the roles of {} could not be read: {}", room, roles.error().message()));
  }
  // The private chat is told apart first, since the owner-and-admins text would be misleading for
  // a room that takes no third person.
  if (*roles && (*roles)->is_private()) return unexpected(std::string(kPrivateChatHoldsTwo));
  // Without the room's roles nobody's right is known yet; the rights say why.
  if (!*roles && rights.leave_reason) return unexpected(*rights.leave_reason);
  return unexpected(std::string(kOnlyOwnerAndAdminsAdd));
}

// Finds or makes the room locally, then opens it on the relay with the person's devices. `via` is
// the shared room that a new chat is justified by. The rules broken here come back as refused
// errors, which start_private_chat_body shows without the relay wording.
expected<std::string, NetError> open_or_resume_private_chat(PeopleDevice device, std::string_view via,
                                                            std::string_view person) {
  auto own = require_own_identity(*device.store);
  if (!own) return unexpected(NetError::message(own.error()));
  NV_TRY_VOID(core::net::refuse_for_agent(!checks::is_person_device(*own), "open a private chat"));
  // The devices are looked up before any room is made, so a person who cannot be resolved leaves
  // no new room in the store.
  NV_TRY(const std::vector<core::net::DirectoryDevice> devices, people_resolve(device, person));
  const std::string own_person(identity_account_end(*own));
  if (own_person == person) return unexpected(NetError::refused(std::string(kPrivateChatWithYourself)));

  // A start already in the store is taken up again with its own room id and group info, so a
  // second try goes on with the same room instead of making another. The shared-room check below
  // applies only to a new chat.
  auto started = core::store::latest_private_start_with(*device.store, own_person, person);
  if (!started) return unexpected(NetError::store(started.error()));
  std::string room;
  Bytes group_info;
  if (*started) {
    room = **started;
    auto info = core::rooms::room_group_info(*device.store, room);
    if (!info) return unexpected(NetError::store(info.error()));
    group_info = std::move(*info);
  } else {
    room = core::records::new_message_id();
    auto members = core::store::room_members(*device.store, via);
    if (!members) return unexpected(NetError::store(members.error()));
    bool shared = false;
    // The whole account part must match: for the person bee.123 the member bee.123/laptop-d4e5f6
    // counts, while bee.1234/laptop-d4e5f6 does not. A member without a slash is passed over.
    for (const std::string& identity : *members) {
      const auto slash = identity.find('/');
      if (slash != std::string::npos && std::string_view(identity).substr(0, slash) == person) shared = true;
    }
    if (!shared) return unexpected(NetError::refused(std::string(kPrivateChatNoSharedRoom)));
    // The room is created in the store before the relay hears of it, because the opening request
    // needs its group info.
    auto info = core::rooms::create_private_chat(*device.store, room, own_person, person);
    if (!info) return unexpected(NetError::store(info.error()));
    group_info = std::move(*info);
  }
  // Reached by new and resumed chats alike; the room id is answered only after this step succeeds.
  NV_TRY_VOID(core::net::open_private_chat(*device.client, room, group_info, person, via, devices));
  return room;
}

}  // namespace

// Reads the own identity and nickname before lending the client, then builds one view for each
// identity the directory lists, agents included.
CommandResult devices_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto device = people_connected_device(lock);
  if (!device) return unexpected(ui_error(device.error()));
  auto own = require_own_identity(*device->store);
  if (!own) return unexpected(ui_error(own.error()));
  const std::string account(identity_account_end(*own));
  auto names = person_display_name(*device->store, std::nullopt, account);
  if (!names) return unexpected(ui_error(names.error()));
  auto lent = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::look_up_person_devices(client, account);
  });
  if (!lent) return unexpected(ui_error(lent.error()));
  auto& listed = *lent;
  if (!listed) {
    return unexpected(ui_error(relay_failure_text(
        *lock, listed.error(), "the devices could not be read: " + listed.error().to_string())));
  }

  // Only person devices are counted. With two computers and one agent listed, three views are
  // answered but own_device_count becomes 2.
  std::uint64_t computers = 0;
  std::vector<std::string> ids;
  for (const std::string& identity : *listed) {
    if (checks::is_person_device(identity)) ++computers;
    const auto slash = identity.find('/');
    // The row's id is the part after the slash, the same form remove_device takes back:
    // bee.123/laptop-d4e5f6 gives laptop-d4e5f6.
    ids.push_back(slash == std::string::npos ? identity : identity.substr(slash + 1));
  }
  lock->own_device_count = computers;
  // The loop below reads ids, labels and the listed identities with one index, so device_rows must
  // give one label for each id in the same order.
  const std::vector<std::string> labels = rows::device_rows(ids);
  std::vector<rows::DeviceView> views;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const std::string& identity = (*listed)[i];
    views.push_back(rows::DeviceView{ids[i], labels[i], names->nickname, identity == *own,
                                     !checks::is_person_device(identity)});
  }
  lock.unlock();
  return Reply::written(rows::to_json(views));
}

// Takes the bare device id and builds the full identity from the caller's own account part. With
// bee.123/laptop-d4e5f6 as the caller, the id phone-a1b2c3 becomes bee.123/phone-a1b2c3.
CommandResult remove_device_body(AppHandle& app, const CommandArgs& args) {
  const std::string id(trim_white_space(args.string("id")));
  if (id.empty()) return unexpected(ui_error("a device is needed"));
  CoreLock lock = lock_app_state(*app.state.core());
  auto device = people_connected_device(lock);
  if (!device) return unexpected(ui_error(device.error()));
  auto own = require_own_identity(*device->store);
  if (!own) return unexpected(ui_error(own.error()));
  const auto slash = own->find('/');
  if (slash == std::string::npos) return unexpected(ui_error("this device's identity has no device part"));
  // Compared before anything is sent, so this computer cannot remove itself through this command.
  if (id == std::string_view(*own).substr(slash + 1)) {
    return unexpected(ui_error("this is the device you are using"));
  }
  // Only this account's own devices: the account part is never the caller's.
  const std::string target = own->substr(0, slash) + "/" + id;

  // An agent's identity is refused before the request goes out. The count is the length of the
  // relay's `removed` list, and it is given only when each entry is a string.
  const auto remove = [&](core::net::RelayClient& client) -> expected<std::uint64_t, NetError> {
    NV_TRY_VOID(core::net::refuse_for_agent(!checks::is_person_device(*own), "remove devices"));
    json::Value body = json::Object{};
    body.set("identity", target);
    NV_TRY(const core::net::Answer answer, client.request("removeDevice", std::move(body)));
    NV_TRY(const json::Value ok, answer.ok_payload());
    const json::Value* list = ok.find("removed");
    if (list == nullptr || list->if_array() == nullptr) {
      return unexpected(NetError::unexpected("the removeDevice answer has no removed list"));
    }
    for (const json::Value& entry : *list->if_array()) {
      if (entry.if_string() == nullptr) {
        return unexpected(
            NetError::unexpected("the removeDevice answer holds an identity that is not a string"));
      }
    }
    return list->if_array()->size();
  };
  // Keeps a failed sync pass apart from a failed removal: the first still answers the count, the
  // second fails the command.
  struct Removed {
    std::uint64_t count = 0;
    std::optional<NetError> pass_failed;
  };
  auto lent = over_lent_client(lock, [&](core::net::RelayClient& client) -> expected<Removed, NetError> {
    NV_TRY(std::uint64_t count, remove(client));
    Removed out{count, std::nullopt};
    // The relay changed rooms and keys; catching up now keeps the screens
    // true, but the removal stands whatever the pass meets.
    if (auto pass = core::net::sync_pass(client); !pass) out.pass_failed = pass.error();
    return out;
  });
  if (!lent) return unexpected(ui_error(lent.error()));
  auto& removed = *lent;
  if (!removed) {
    return unexpected(ui_error(relay_failure_text(
        *lock, removed.error(), "the device could not be removed: " + removed.error().to_string())));
  }
  // The text is worded while the lock is held, because relay_failure_text reads the state.
  if (removed->pass_failed) {
    report_error(relay_failure_text(
        *lock, *removed->pass_failed,
        "the device was removed, but syncing after it failed: " + removed->pass_failed->to_string()));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value(removed->count);
}

// Checks the right to add from the local store, then resolves the name and adds that person's
// devices within one lend of the client.
CommandResult add_person_body(AppHandle& app, const CommandArgs& args) {
  const std::string& room = args.string("room");
  const std::string name(trim_white_space(args.string("name")));
  if (name.empty()) return unexpected(ui_error("the name is empty"));
  CoreLock lock = lock_when_idle_within(app.state);
  auto device = people_connected_device(lock);
  if (!device) return unexpected(ui_error(device.error()));
  if (auto may = check_may_add(*device->store, room); !may) return unexpected(ui_error(may.error()));

  auto added = over_lent_client(
      lock, [&](core::net::RelayClient& client) -> expected<std::vector<std::string>, NetError> {
        // Pairs the client handed in by the lend with the store pointer taken before it, so that
        // people_resolve can be used unchanged.
        const PeopleDevice lent{&client, device->store};
        NV_TRY(const std::vector<core::net::DirectoryDevice> devices, people_resolve(lent, name));
        return core::net::add_devices(client, room, devices);
      });
  if (!added) return unexpected(ui_error(added.error()));
  if (!*added) {
    return unexpected(ui_error(relay_failure_text(
        *lock, added->error(), fmt::format("{} could not be added: {}", name, added->error().to_string()))));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  // Counts devices, not people: one person whose three devices were all added answers 3.
  return json::Value(static_cast<std::uint64_t>((*added)->size()));
}

// Tries the cheapest way first: a chat the store already holds is answered at once, and only
// otherwise is the relay involved.
CommandResult start_private_chat_body(AppHandle& app, const CommandArgs& args) {
  CoreLock lock = lock_when_idle_within(app.state);
  // Gives the room and the person as checked values; the code below uses these rather than the raw
  // arguments, except to word an error.
  auto picked = check_member_action(lock, args.string("room"), args.string("member"));
  if (!picked) return unexpected(ui_error(picked.error()));
  const auto& [via, person] = *picked;
  auto store = store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  // This lookup needs no connection, so an existing chat can be opened while the relay is out of
  // reach.
  auto existing = core::store::find_private_chat(**store, person);
  if (!existing) {
    const std::string member(trim_white_space(args.string("member")));
    return unexpected(ui_error(
        error_text_with_names(**store, fmt::format("a private chat with {} could not be looked up: {}",
                                                   member, existing.error().message()))));
  }
  // Nothing has changed in this case, so no event is emitted.
  if (*existing) return json::Value(std::move(**existing));

  auto device = people_connected_device(lock);
  if (!device) return unexpected(ui_error(device.error()));
  auto lent = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return open_or_resume_private_chat(PeopleDevice{&client, device->store}, via, person);
  });
  if (!lent) return unexpected(ui_error(lent.error()));
  auto& room = *lent;
  if (!room) {
    // The private-chat rules and the relay's refusal read best as they are.
    if (room.error().kind() == NetError::Kind::Refused) {
      // The client came back, maybe over another store: read the names anew.
      auto named = store_of_state(*lock);
      if (!named) return unexpected(ui_error(room.error().text()));
      return unexpected(ui_error(error_text_with_names(**named, room.error().text())));
    }
    return unexpected(ui_error(relay_failure_text(*lock, room.error(), room.error().to_string())));
  }
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value(std::move(*room));
}

}  // namespace nolvane::app::commands
