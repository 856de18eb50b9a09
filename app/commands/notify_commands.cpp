/*
 * Reports whether desktop notifications work, and reads or sets the level of one room. The levels
 * of the rooms live together in a single setting, an object keyed by room, so a change reads the
 * whole object, sets one entry and writes it all back. The state lock is held from that read
 * through the write, so no other holder of the lock can change the object in between.
 */
#include "app/commands/notify_commands.h"

#include <optional>
#include <string>
#include <utility>

#include "app/errors/error_path.h"
#include "app/notify/notify_levels.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/readable_texts.h"
#include "base/unicode.h"
#include "core/ops/settings_ops.h"
#include "core/store/settings.h"

namespace nolvane::app {

// Read straight from an atomic flag, without the state lock.
CommandResult notifications_available_body(AppHandle& app, const CommandArgs&) {
  return CommandResult(std::in_place, app.state.notifications_work.load());
}

namespace {

// Reading and writing both take the room from here, so " r1 " and "r1" mean the same entry.
expected<std::string, std::string> trimmed_room(const CommandArgs& args) {
  std::string room(trim_white_space(args.string("room")));
  if (room.empty()) return unexpected(std::string("the room is empty"));
  return room;
}

// A setting never stored is no error: it comes back as an empty optional.
expected<std::optional<json::Value>, std::string> read_setting(const core::store::Store& store) {
  auto value = core::store::setting(store, kNotifySettingName);
  if (!value) return unexpected("the notification level could not be read: " + value.error().message());
  return std::move(*value);
}

}  // namespace

CommandResult notify_level_body(AppHandle& app, const CommandArgs& args) {
  auto room = trimmed_room(args);
  if (!room) return unexpected(ui_error(room.error()));
  CoreLock lock = lock_for_reading(*app.state.core());
  auto store = commands::read_store(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto value = read_setting(store->get());
  if (!value) return unexpected(ui_error(value.error()));
  auto level = read_notify_levels(*value, *room);
  if (!level) return unexpected(ui_error(level.error()));
  lock.unlock();
  return json::Value(notification_level_text(*level));
}

CommandResult set_notify_level_body(AppHandle& app, const CommandArgs& args) {
  auto room = trimmed_room(args);
  if (!room) return unexpected(ui_error(room.error()));
  // The level word is checked before the lock, so an unknown word neither waits nor connects.
  auto level = parse_notification_level(args.string("level"));
  if (!level) return unexpected(ui_error(level.error()));

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(lock); !connected)
    return unexpected(ui_error(connected.error()));
  // Only the failure matters here; the client used for the write comes from over_lent_client
  // below.
  auto client = commands::store_or_busy_error(*lock);
  if (!client) return unexpected(ui_error(client.error()));
  auto store = commands::store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto stored = read_setting(**store);
  if (!stored) return unexpected(ui_error(stored.error()));

  // Three cases: an object keeps the levels of the other rooms, an absent setting starts empty,
  // and something else, such as an array, also starts empty but is remembered as damaged.
  bool damaged = false;
  json::Value levels = json::Object{};
  if (*stored && (*stored)->if_object()) {
    levels = std::move(**stored);
  } else if (*stored) {
    damaged = true;
  }
  levels.set(*room, json::Value(notification_level_text(*level)));

  auto put = over_lent_client(lock, [&](core::net::RelayClient& client) {
    return core::net::put_setting(client, kNotifySettingName, levels);
  });
  if (!put) return unexpected(ui_error(put.error()));
  if (!*put) {
    // This and the error text both work on the locked state, so they come before the unlock.
    note_dead_connection(*lock);
    return unexpected(ui_error(
        readable_if_open(*lock, "the notification level could not be saved: " + put->error().to_string())));
  }
  // Reported only once the replacement has been saved; after a failed save the function has
  // already returned.
  if (damaged) hook::report_error(kNotifySettingReset);
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value();
}

}  // namespace nolvane::app
