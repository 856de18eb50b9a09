// Desktop notifications for new messages: which stored messages that
// arrived since the last look may notify (room level, author, mention,
// focus), grouped per room, at most five per batch, with every title and
// body cleaned of invisible characters and runs of white space. Also the
// draft-ready notice.
//
// The mark is CoreState::arrival_mark, an arrival number of this device's
// store held in memory only. Callers set it with set_arrival_baseline
// before their first sync pass of a run, so messages stored before start
// never notify while those the first pass brings in do.
//
// new_message_notifications runs with the state lock held by its caller and
// takes the window mutex only to copy two fields; the batch it gives is
// shown (show_notifications) after the caller released the state lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/notify/notify_levels.h"
#include "app/state.h"
#include "app/support/desktop_notifications.h"

namespace nolvane::app {

inline constexpr std::size_t kArrivalsPerBatch = 200;
inline constexpr std::size_t kNotificationsPerBatch = 5;
inline constexpr std::size_t kBodyLimit = 120;

// One considered message.
struct NotificationItem {
  std::string sender_name;
  std::string room;
  std::string room_title;
  std::string text;  // empty when unaccepted or suspicious
  // One flag per file, in stored order, true for a file that is not a
  // photo; read only for a text of nothing but white space, the one body
  // that names them.
  std::vector<bool> not_photo;
  // Mention index to the name shown; read only for a text with a mention
  // link or a room at the level mentions, as is mentions_me.
  std::map<std::uint64_t, std::string> mention_names;
  std::int64_t arrived = 0;  // arrival number
  bool is_private = false;
  bool unaccepted = false;
  bool suspicious = false;
  bool mentions_me = false;
  bool own = false;
};

// Sets arrival_mark to this device's newest arrival number when it is not
// set yet: 0 while the store is not open, holds no message or fails.
void set_arrival_baseline(CoreState& state);

// The notifications of the messages that arrived after the mark, at most
// kArrivalsPerBatch of them; moves the mark past every message read. Never
// fails: a failed read of the messages, the identity, the unaccepted
// devices or the rooms leaves the mark and is reported once per distinct
// text until a batch gets past it; setting and level problems are reported
// as they are met.
std::vector<Notification> new_message_notifications(AppState& app, CoreState& state);

// The batch for `items` (in arrival order); a room missing from `levels` has
// the level all.
std::vector<Notification> notification_plan(const std::vector<NotificationItem>& items,
                                            const std::map<std::string, NotificationLevel>& levels,
                                            const std::optional<std::string>& room_in_view, bool focused);

std::string notification_title(const NotificationItem& item);
std::string notification_body(const NotificationItem& item);

// Each link "[label](mention:N)" whose N is a key of `names` as "@" and the
// name; a "[" right after "!" or "\" opens no link.
std::string mentions_as_names(std::string_view text, const std::map<std::uint64_t, std::string>& names);

// Invisible characters shown, then white space collapsed.
std::string clean_notification_text(std::string_view text);

Notification notify_draft_ready(std::string_view agent_name, std::string_view room_name);

}  // namespace nolvane::app
