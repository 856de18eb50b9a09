#include "app/notify/notify_levels.h"

#include "app/errors/error_path.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "base/unicode.h"
#include "core/ops/settings_ops.h"
#include "core/store/settings.h"

namespace nolvane::app {

std::string_view notification_level_text(NotificationLevel level) {
  switch (level) {
    case NotificationLevel::All:
      return "all";
    case NotificationLevel::Mentions:
      return "mentions";
    case NotificationLevel::None:
      return "none";
  }
  return "all";
}

expected<NotificationLevel, std::string> parse_notification_level(std::string_view text) {
  if (text == "all") return NotificationLevel::All;
  if (text == "mentions") return NotificationLevel::Mentions;
  if (text == "none") return NotificationLevel::None;
  return unexpected(std::string(kNotifyLevelWords));
}

expected<NotificationLevel, std::string> read_notify_levels(const std::optional<json::Value>& value,
                                                            std::string_view room) {
  if (!value) return NotificationLevel::All;
  if (!value->if_object()) return unexpected(notify_setting_not_object_error());
  const json::Value* entry = value->find(room);
  if (entry == nullptr) return NotificationLevel::All;
  const std::string* word = entry->if_string();
  if (word == nullptr) return unexpected(std::string(kNotifyLevelNotText));
  return parse_notification_level(*word);
}

std::string notify_setting_not_object_error() { return std::string(kNotifySettingNotObject); }

bool notify_match(NotificationLevel level, std::string_view room,
                  const std::optional<std::string>& room_in_view, bool focused) {
  if (level == NotificationLevel::None) return false;
  if (focused && room_in_view && *room_in_view == room) return false;
  return true;
}

namespace {

expected<std::string, std::string> trimmed_room(const CommandArgs& args) {
  std::string room(trim_white_space(args.string("room")));
  if (room.empty()) return unexpected(std::string("the room is empty"));
  return room;
}

expected<std::optional<json::Value>, std::string> read_setting(const core::store::Store& store) {
  auto value = core::store::setting(store, kNotifySettingName);
  if (!value) return unexpected("the notification level could not be read: " + value.error().message());
  return std::move(*value);
}

}  // namespace

CommandResult notify_level_body(AppHandle& app, const CommandArgs& args) {
  auto room = trimmed_room(args);
  if (!room) return unexpected(ui_error(room.error()));
  CoreLock lock = lock_app_state(*app.state.core());
  auto store = commands::store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto value = read_setting(**store);
  if (!value) return unexpected(ui_error(value.error()));
  auto level = read_notify_levels(*value, *room);
  if (!level) return unexpected(ui_error(level.error()));
  lock.unlock();
  return json::Value(notification_level_text(*level));
}

CommandResult set_notify_level_body(AppHandle& app, const CommandArgs& args) {
  auto room = trimmed_room(args);
  if (!room) return unexpected(ui_error(room.error()));
  auto level = parse_notification_level(args.string("level"));
  if (!level) return unexpected(ui_error(level.error()));

  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = commands::connect_this_device(*lock); !connected)
    return unexpected(ui_error(connected.error()));
  auto client = commands::store_or_busy_error(*lock);
  if (!client) return unexpected(ui_error(client.error()));
  auto store = commands::store_of_state(*lock);
  if (!store) return unexpected(ui_error(store.error()));
  auto stored = read_setting(**store);
  if (!stored) return unexpected(ui_error(stored.error()));

  bool damaged = false;
  json::Value levels = json::Object{};
  if (*stored && (*stored)->if_object()) {
    levels = std::move(**stored);
  } else if (*stored) {
    damaged = true;
  }
  levels.set(*room, json::Value(notification_level_text(*level)));

  if (auto put = core::net::put_setting(**client, kNotifySettingName, levels); !put) {
    note_dead_connection(*lock);
    return unexpected(ui_error(
        readable_if_open(*lock, "the notification level could not be saved: " + put.error().to_string())));
  }
  if (damaged) hook::report_error(kNotifySettingReset);
  lock.unlock();
  emit_event(app, "changed", json::Value());
  return json::Value();
}

}  // namespace nolvane::app
