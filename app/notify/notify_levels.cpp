/*
 * Maps notification levels to words and back, picks one room's level out of a setting value the
 * caller has already loaded, and decides whether a room may notify; a damaged value comes back as
 * an error text rather than as a guessed level.
 */
#include "app/notify/notify_levels.h"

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
  // Reached only by a value outside the enumerators; without a default case, compilers can warn
  // when a new level is not handled above.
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
  // With no room in view this test fails, so even a focused window lets the message through.
  if (focused && room_in_view && *room_in_view == room) return false;
  return true;
}

}  // namespace nolvane::app
