// Notification levels per room: the level, its words, how one room's level
// is read from the synced setting "notify.rooms" (one JSON object of room
// id to level word; a room without an entry, and every room while the
// setting is not stored, has the level all) and whether a room may notify now
// (the commands are app/commands/notify_commands.h).
//
// The readers touch no store and no lock: callers hand in the stored value.
// Their failures are error texts for the caller to report or return.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "base/json.h"

namespace nolvane::app {

enum class NotificationLevel { All, Mentions, None };

inline constexpr std::string_view kNotifySettingName = "notify.rooms";
inline constexpr std::string_view kNotifySettingNotObject =
    "the stored notification setting is not an object";
inline constexpr std::string_view kNotifyLevelNotText = "a stored notification level is not text";
inline constexpr std::string_view kNotifyLevelWords = "a notification level must be all, mentions or none";
inline constexpr std::string_view kNotifySettingReset =
    "the notification settings were damaged and have been reset";

// "all", "mentions" or "none".
std::string_view notification_level_text(NotificationLevel level);

// Exactly one of the three words: no trimming, no other letter case.
[[nodiscard]] expected<NotificationLevel, std::string> parse_notification_level(std::string_view text);

// The level of `room` (byte-equal member name) in the stored value, or none
// when the setting is not stored.
[[nodiscard]] expected<NotificationLevel, std::string> read_notify_levels(
    const std::optional<json::Value>& value, std::string_view room);

// For callers that report a damaged setting once for all rooms.
std::string notify_setting_not_object_error();

// Whether a message of `room` may notify now: never at the level none, nor
// for the room in view while the window has the focus. The level mentions
// passes here; its caller checks the mention.
bool notify_match(NotificationLevel level, std::string_view room,
                  const std::optional<std::string>& room_in_view, bool focused);

}  // namespace nolvane::app
