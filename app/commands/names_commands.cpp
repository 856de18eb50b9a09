/*
 * Reads and changes the names this person goes by. The reading command copies the names out of the
 * store under the lock and connects nothing. The two writing commands take the state lock, connect
 * this device, and do their work inside over_lent_client, which gives two layers of failure: the
 * lending itself and the relay or store work done with the client. A room name is worked out
 * completely by next_room_names before save_room_name writes it. Success in both ends in
 * changed_result, which unlocks and announces the change.
 */
#include "app/commands/names_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "app/errors/error_path.h"
#include "app/own_identity.h"
#include "app/rows/json_writer.h"
#include "app/rows/room_records.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/ops/settings_ops.h"
#include "core/records/names.h"
#include "core/records/profile.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::commands {
namespace {

using core::net::NetError;
using core::store::StoreError;

// Each name is looked up separately and stays unset when the store has none; a failed read ends
// the whole call, so no partial result is returned. The nickname is found through the person part
// of this device's stored identity and is skipped when there is no identity yet.
expected<rows::OwnNames, std::string> read_own_names(const core::store::Store& store,
                                                     const std::optional<std::string>& room) {
  rows::OwnNames names;
  NV_TRY(const std::optional<std::string> own, stored_own_identity(store));
  if (own) {
    auto nickname = core::store::person_nickname(store, proto::person_of(*own));
    if (!nickname)
      return unexpected(fmt::format("your nickname could not be read: {}", nickname.error().message()));
    names.nickname = std::move(*nickname);
  }
  auto general = core::store::profile_name(store);
  if (!general) {
    return unexpected(fmt::format("your display name could not be read: {}", general.error().message()));
  }
  names.display_name = std::move(*general);
  if (room) {
    // A room of white space only is treated like no room, and " r1\t" looks up "r1".
    const std::string_view trimmed = trim_white_space(*room);
    if (!trimmed.empty()) {
      auto own_name = core::store::room_profile_name(store, trimmed);
      if (!own_name) {
        return unexpected(
            fmt::format("your name in this room could not be read: {}", own_name.error().message()));
      }
      names.room_name = std::move(*own_name);
    }
  }
  return names;
}

// profile.rooms with the room's entry set to the checked name, or removed.
// Reads and checks everything before anything is written.
expected<json::Value, NetError> next_room_names(const core::store::Store& store, std::string_view room,
                                                const std::optional<std::string>& name) {
  // Removing a room's name needs a general one. The first check below is a failed read, the second
  // a general name that was never set.
  if (!name) {
    auto general = core::store::profile_name(store);
    if (!general) return unexpected(NetError::store(std::move(general.error())));
    if (!*general) return unexpected(NetError::store(StoreError::refused(std::string(kNameFirst))));
  }
  auto stored = core::store::setting(store, kProfileRoomsSetting);
  if (!stored) return unexpected(NetError::store(std::move(stored.error())));
  // A setting never stored starts as an empty object, so the first room name needs no special
  // case.
  json::Value names = json::Object{};
  if (*stored) {
    // Checked ahead of the name rule, so a damaged setting is reported even when the new name is
    // bad too. It is refused and left as stored, not replaced.
    if (!(*stored)->if_object()) {
      return unexpected(NetError::store(StoreError::corrupt(std::string(kProfileRoomsNotObject))));
    }
    names = std::move(**stored);
  }
  if (name) {
    auto checked = core::records::display_name_rule(*name);
    if (!checked) return unexpected(NetError::store(StoreError::refused(std::move(checked.error()))));
    // What is stored is the rule's result, not the caller's text.
    names.set(room, json::Value(std::move(*checked)));
  } else {
    // Removing a room that has no entry changes nothing and is no error; the setting is still
    // written again.
    std::erase_if(*names.if_object(), [&](const json::Member& member) { return member.key == room; });
  }
  return names;
}

// The order matters: the new value is worked out, then saved, and only then is the name posted
// into the room. A failure at any step returns at once, so nothing is posted when the setting
// could not be saved.
expected<void, NetError> save_room_name(core::net::RelayClient& client, std::string_view room,
                                        const std::optional<std::string>& name) {
  auto store = core::net::store_of(client, "setting your name in a room");
  if (!store) return unexpected(std::move(store.error()));
  NV_TRY(json::Value names, next_room_names(**store, room, name));
  NV_TRY_VOID(core::net::put_setting(client, kProfileRoomsSetting, names));
  auto rooms = core::store::room_ids(**store);
  if (!rooms) return unexpected(NetError::store(std::move(rooms.error())));
  // A room this store does not hold only gets the setting.
  if (std::find(rooms->begin(), rooms->end(), room) != rooms->end()) {
    // The call is given the room but not the name, so the setting has to be written before it.
    core::net::send_room_display_name(client, room);
  }
  return {};
}

// The lock is released before the event goes out, so a listener that answers with another command
// does not find it still held by this one. The result is JSON null.
CommandResult changed_result(AppHandle& app, CoreLock& lock) {
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

}  // namespace

CommandResult suggest_digits_body(AppHandle&, const CommandArgs&) {
  return CommandResult(std::in_place, core::records::make_nickname_digits());
}

CommandResult own_names_body(AppHandle& app, const CommandArgs& args) {
  const std::optional<std::string> room = args.optional_string("room");
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto names = read_own_names(store->get(), room);
  if (!names) return unexpected(ui_error(names.error()));
  // The names are copies by now, so the lock is not needed while they are turned into JSON.
  lock.unlock();
  return Reply::written(rows::to_json(*names));
}

CommandResult set_display_name_body(AppHandle& app, const CommandArgs& args) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  auto published = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::publish_display_name(client, args.string("name"));
  });
  // The outer layer fails when the client could not be lent; the inner one, checked next, when
  // publishing the name failed.
  if (!published) return unexpected(ui_error(published.error()));
  if (!*published) {
    std::string text = "your name could not be saved: " + published->error().to_string();
    // The text is made from the locked state, so this must come before any unlock.
    return unexpected(ui_error(relay_failure_text(*lock, std::move(text))));
  }
  return changed_result(app, lock);
}

CommandResult set_room_display_name_body(AppHandle& app, const CommandArgs& args) {
  // An owned copy, trimmed and checked before the lock, so an empty room neither waits nor
  // connects.
  const std::string room(trim_white_space(args.string("room")));
  if (room.empty()) return unexpected(ui_error("the room is empty"));
  // Absent or null means "remove the room's name". A name of spaces is different: it is trimmed to
  // an empty string, reaches the rule and is refused there.
  std::optional<std::string> name = args.optional_string("name");
  // Trimmed before the rule, so a tab or line break at either end is dropped.
  if (name) name = std::string(trim_white_space(*name));

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  auto saved = over_lent_client(
      lock, [&](core::net::RelayClient& client) { return save_room_name(client, room, name); });
  if (!saved) return unexpected(ui_error(saved.error()));
  if (!*saved) {
    std::string text = "your name in this room could not be saved: " + saved->error().to_string();
    return unexpected(ui_error(relay_failure_text(*lock, std::move(text))));
  }
  return changed_result(app, lock);
}

}  // namespace nolvane::app::commands
