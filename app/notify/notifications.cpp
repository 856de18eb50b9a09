#include "app/notify/notifications.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "app/rows/message_rows.h"
#include "app/rows/names.h"
#include "base/unicode.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/text/invisible.h"

namespace nolvane::app {

namespace store = core::store;

namespace {

constexpr std::string_view kUnknownPerson = "unknown person";

store::Store* open_store(CoreState& state) {
  if (!state.device) return nullptr;
  auto s = core::net::store_of(*state.device, "new-message notifications");
  return s ? *s : nullptr;
}

struct RoomTitle {
  std::string title;
  bool is_private = false;
};

// One text per failing read: a batch that fails the same way every second
// must not flood the person with the same error.
void report_read_failure(CoreState& state, const store::Store& s, std::string text) {
  text = hook::readable_error_text(s, std::move(text));
  if (!state.notify_errors_reported.insert(text).second) return;
  hook::report_error(text);
}

std::string failed(std::string_view what, const store::StoreError& error) {
  return fmt::format("new messages could not be looked at for notifications: {} could not be read: {}", what,
                     error.message());
}

// People's names in rooms for one batch: the nicknames of the listed
// people and the names in the listed rooms are read once each, and each
// (room, person) gives what person_display_name gives. A pair outside the
// lists is read alone.
class RoomNames {
 public:
  RoomNames(const store::Store& s, std::optional<std::string> me, std::set<std::string> rooms,
            std::set<std::string> persons)
      : s_(s),
        me_(std::move(me)),
        rooms_(std::move(rooms)),
        persons_(std::move(persons)),
        nicknames_(store::person_nicknames(s, {persons_.begin(), persons_.end()})),
        in_rooms_(store::profile_names_in_rooms(s, {rooms_.begin(), rooms_.end()})) {}
  // None when the name cannot be read.
  const std::optional<std::string>& find(std::string_view room, std::string_view person) {
    // Looked up without copying the pair: most calls find a name read before.
    auto in_room = names_.find(room);
    if (in_room == names_.end()) in_room = names_.emplace(std::string(room), PersonNames()).first;
    if (auto known = in_room->second.find(person); known != in_room->second.end()) return known->second;
    auto at = in_room->second.emplace(std::string(person), std::nullopt).first;
    at->second = look_up(in_room->first, at->first);
    return at->second;
  }
  std::string or_unknown(std::string_view room, std::string_view person) {
    const auto& name = find(room, person);
    return name ? *name : std::string(kUnknownPerson);
  }

 private:
  std::optional<std::string> look_up(const std::string& room, const std::string& person) {
    if (!rooms_.contains(room) || !persons_.contains(person)) {
      auto name = person_display_name(s_, room, person);
      return name ? std::optional<std::string>(std::move(name->name)) : std::nullopt;
    }
    if (!nicknames_) return std::nullopt;
    std::optional<std::string> name;
    if (me_ && *me_ == person) {
      if (!own_display_) own_display_ = store::profile_name(s_);
      if (!*own_display_) return std::nullopt;
      auto in_room = store::room_profile_name(s_, room);
      if (!in_room) return std::nullopt;
      name = *in_room ? std::move(*in_room) : **own_display_;
    } else {
      if (!in_rooms_) return std::nullopt;
      if (auto named = in_rooms_->find({room, person}); named != in_rooms_->end()) name = named->second;
    }
    if (!name) {
      auto nickname = nicknames_->find(person);
      name = nickname != nicknames_->end() ? nickname->second : std::string(kUnknownPerson);
    }
    return name;
  }

  const store::Store& s_;
  std::optional<std::string> me_;
  std::set<std::string> rooms_;
  std::set<std::string> persons_;
  expected<std::map<std::string, std::string, std::less<>>, store::StoreError> nicknames_;
  expected<std::map<std::pair<std::string, std::string>, std::string>, store::StoreError> in_rooms_;
  std::optional<expected<std::optional<std::string>, store::StoreError>> own_display_;
  using PersonNames = std::map<std::string, std::optional<std::string>, std::less<>>;
  std::map<std::string, PersonNames, std::less<>> names_;  // by room, then person
};

// The listed rooms among `wanted` (a room with no new message needs no
// title, and a damaged row there holds nothing up) with their roles, one
// read each for all of them.
struct WantedRooms {
  std::vector<std::string> listed;
  std::map<std::string, store::RoomRoles, std::less<>> roles;
};
expected<WantedRooms, std::string> wanted_rooms(const store::Store& s, const std::set<std::string>& wanted) {
  auto rooms = store::room_ids(s);
  if (!rooms) return unexpected(failed("the rooms", rooms.error()));
  WantedRooms out;
  for (std::string& room : *rooms) {
    if (wanted.contains(room)) out.listed.push_back(std::move(room));
  }
  auto roles = store::rooms_roles(s, out.listed);
  if (!roles) return unexpected(failed("a room's roles", roles.error()));
  out.roles = std::move(*roles);
  return out;
}

std::optional<std::string> private_peer(const WantedRooms& rooms, const std::string& room,
                                        const std::optional<std::string>& me) {
  auto roles = rooms.roles.find(room);
  if (roles == rooms.roles.end() || !roles->second.is_private() || !me) return std::nullopt;
  return roles->second.private_chat_peer(*me);
}

expected<std::map<std::string, RoomTitle>, std::string> room_titles(const store::Store& s,
                                                                    const std::optional<std::string>& me,
                                                                    const WantedRooms& rooms,
                                                                    RoomNames& names) {
  std::vector<std::string> named;
  for (const std::string& room : rooms.listed) {
    auto roles = rooms.roles.find(room);
    if (roles == rooms.roles.end() || !roles->second.is_private()) named.push_back(room);
  }
  auto stored = store::room_names(s, named);
  if (!stored) return unexpected(failed("a room's name", stored.error()));
  std::map<std::string, RoomTitle> titles;
  for (const std::string& room : rooms.listed) {
    auto roles = rooms.roles.find(room);
    if (roles != rooms.roles.end() && roles->second.is_private()) {
      std::optional<std::string> peer = private_peer(rooms, room, me);
      titles[room] = {peer ? names.or_unknown(room, *peer) : std::string(kUnknownPerson), true};
      continue;
    }
    auto name = stored->find(room);
    titles[room] = {
        name != stored->end() ? name->second : fmt::format("Unnamed room ({})", room.substr(0, 8)), false};
  }
  return titles;
}

// A mention of this person's own agent is named from its record ("my
// agent" without a live one, or when it cannot be read: a notification
// never fails for a name); another's agent as "Bot " and the owner.
std::string mention_name(RoomNames& names, const rows::AgentRecordReader& agents, std::string_view room,
                         const std::optional<std::string>& me, const store::MentionRow& mention) {
  if (!mention.agent_id) return names.or_unknown(room, mention.person);
  if (me && *me == mention.person) {
    auto record = agents(*mention.agent_id);
    if (!record || !*record || (*record)->deleted) return "my agent";
    return rows::agent_label_in_room(**record, room);
  }
  const auto& owner = names.find(room, mention.person);
  return owner ? "Bot " + *owner : std::string(kUnknownPerson);
}

// File kinds only word an empty body, and a body is empty exactly when the
// text is nothing but white space (mentions become "@name"). The first other
// character answers, so no collapsed copy of every text is built.
bool words_files(const store::StoredMessage& m) {
  std::size_t pos = 0;
  while (pos < m.text.size()) {
    const std::optional<char32_t> c = next_utf8(m.text, pos);
    if (!c || !is_white_space(*c)) return false;
  }
  return true;
}

// The mention rows also answer is_mentioned: a row naming this person (an
// agent of this person included), the message not being hidden here.
void fill_mentions(const std::vector<store::MentionRow>& mentions, RoomNames& names,
                   const rows::AgentRecordReader& agents, const std::optional<std::string>& me,
                   NotificationItem& item) {
  for (const store::MentionRow& row : mentions) {
    if (me && row.person == *me) item.mentions_me = true;
    if (row.idx < 0) continue;
    item.mention_names[static_cast<std::uint64_t>(row.idx)] = mention_name(names, agents, item.room, me, row);
  }
}

// Each report is made readable with names, then kept and sent as `error`.
void report(const store::Store& s, std::string text) {
  hook::report_error(hook::readable_error_text(s, std::move(text)));
}

std::map<std::string, NotificationLevel> settle_levels(AppState& app, const store::Store& s,
                                                       const std::vector<NotificationItem>& items) {
  std::map<std::string, NotificationLevel> levels;
  auto value = store::setting(s, kNotifySettingName);
  if (!value) {
    report(s, "the notification settings could not be read: " + value.error().message());
    return levels;
  }
  if (*value && !(*value)->if_object()) {
    if (!app.notify_setting_reported.exchange(true)) report(s, notify_setting_not_object_error());
    for (const NotificationItem& item : items) levels[item.room] = NotificationLevel::None;
    return levels;
  }
  for (const NotificationItem& item : items) {
    if (levels.contains(item.room)) continue;
    auto level = read_notify_levels(*value, item.room);
    if (!level) {
      report(s, fmt::format("the notification level of {} could not be used: {}", item.room_title,
                            level.error()));
      levels[item.room] = NotificationLevel::None;
    } else {
      levels[item.room] = *level;
    }
  }
  return levels;
}

}  // namespace

void set_arrival_baseline(CoreState& state) {
  if (state.arrival_mark) return;
  std::int64_t mark = 0;
  if (store::Store* s = open_store(state)) {
    auto last = store::last_arrived(*s);
    if (last && *last) mark = **last;
  }
  state.arrival_mark = mark;
}

std::vector<Notification> new_message_notifications(AppState& app, CoreState& state) {
  if (!state.arrival_mark) {
    set_arrival_baseline(state);
    return {};
  }
  store::Store* s = open_store(state);
  if (s == nullptr) return {};
  // Every read of the batch in one read transaction: one snapshot and one
  // round of file locking rather than one per read. Inside a caller's
  // transaction the reads share that one instead.
  std::optional<store::Transaction> reading;
  if (!s->connection().in_transaction()) {
    if (auto begun = store::Transaction::begin(s->connection(), true)) reading.emplace(std::move(*begun));
  }

  auto arrived = store::messages_arrived_after(*s, *state.arrival_mark, kArrivalsPerBatch);
  if (!arrived) {
    report_read_failure(state, *s, failed("the new messages", arrived.error()));
    return {};
  }
  auto own = store::own_identity(*s);
  if (!own) {
    report_read_failure(state, *s, failed("this device's identity", own.error()));
    return {};
  }
  std::optional<std::string> me;
  if (*own) me = std::string(identity_account_end((*own)->identity));
  auto unaccepted_rows = store::unaccepted_devices(*s);
  if (!unaccepted_rows) {
    report_read_failure(state, *s, failed("the devices with a new key", unaccepted_rows.error()));
    return {};
  }
  std::set<std::string, std::less<>> unaccepted;
  for (auto& row : *unaccepted_rows) unaccepted.insert(std::move(row.identity));
  std::set<std::string> rooms_with_news;
  for (const store::ArrivedMessage& a : *arrived) rooms_with_news.insert(a.message.room);
  auto rooms = wanted_rooms(*s, rooms_with_news);
  if (!rooms) {
    report_read_failure(state, *s, std::move(rooms.error()));
    return {};
  }

  // Every read the batch needs, one per kind: the mentions and files of
  // the messages that may show them, then the names of everyone named.
  std::vector<std::string> may_show;
  std::vector<std::string> wording_files;
  std::set<std::string> persons;
  for (const store::ArrivedMessage& a : *arrived) {
    const store::StoredMessage& m = a.message;
    const std::string person(identity_account_end(m.author));
    persons.insert(person);
    if (unaccepted.contains(m.author) || m.hidden_suspicious || (me && *me == person)) continue;
    may_show.push_back(m.id);
    if (words_files(m)) wording_files.push_back(m.id);
  }
  for (const std::string& room : rooms->listed) {
    if (auto peer = private_peer(*rooms, room, me)) persons.insert(std::move(*peer));
  }
  std::map<std::string, std::vector<store::MentionRow>, std::less<>> mentions;
  if (!may_show.empty()) {
    // The batch is the arrival range up to its last message; mentions of
    // the messages that may not show are dropped.
    auto read = store::mentions_arrived_between(*s, *state.arrival_mark, arrived->back().arrived);
    if (read) {
      std::ranges::sort(may_show);
      for (auto& [id, rows] : *read) {
        if (std::ranges::binary_search(may_show, id)) mentions.emplace(id, std::move(rows));
      }
    }
  }
  for (const auto& [id, rows] : mentions)
    for (const store::MentionRow& row : rows) persons.insert(row.person);
  std::map<std::string, std::vector<store::MessageFile>, std::less<>> files;
  if (!wording_files.empty()) {
    auto read = store::messages_files(*s, wording_files);
    if (read) files = std::move(*read);
  }
  RoomNames names(*s, me, {rooms->listed.begin(), rooms->listed.end()}, std::move(persons));
  const rows::AgentRecordReader agents = rows::store_agent_records(*s);

  auto titles = room_titles(*s, me, *rooms, names);
  if (!titles) {
    report_read_failure(state, *s, std::move(titles.error()));
    return {};
  }
  state.notify_errors_reported.clear();

  std::int64_t mark = *state.arrival_mark;
  std::vector<NotificationItem> items;
  std::vector<const std::string*> item_ids;
  for (const store::ArrivedMessage& a : *arrived) {
    const store::StoredMessage& m = a.message;
    mark = std::max(mark, a.arrived);
    auto title = titles->find(m.room);
    if (title == titles->end()) continue;
    const std::string person(identity_account_end(m.author));
    const bool own_message = me && *me == person;
    // Own messages never notify, so their names are never read.
    std::optional<std::string> sender;
    if (!own_message) {
      sender = names.find(m.room, person);
      if (!sender) continue;
    }

    NotificationItem item;
    if (sender) item.sender_name = std::move(*sender);
    item.room = m.room;
    item.room_title = title->second.title;
    item.arrived = a.arrived;
    item.is_private = title->second.is_private;
    item.unaccepted = unaccepted.contains(m.author);
    item.suspicious = m.hidden_suspicious;
    if (!item.unaccepted && !item.suspicious) {
      item.text = m.text;
      // Only messages whose files are worded were read for files.
      if (auto found = files.find(m.id); found != files.end()) {
        for (const store::MessageFile& f : found->second)
          item.not_photo.push_back(rows::attachment_kind(f.name, f.mime) != "photo");
      }
    }
    item.own = own_message;
    items.push_back(std::move(item));
    item_ids.push_back(&m.id);
  }
  // Skipped messages are passed too: they are never offered again.
  state.arrival_mark = mark;
  if (items.empty()) return {};

  const std::map<std::string, NotificationLevel> levels = settle_levels(app, *s, items);
  // Mentions matter only to a text with a mention link or to a room at the
  // level mentions.
  for (std::size_t i = 0; i < items.size(); ++i) {
    NotificationItem& item = items[i];
    if (item.unaccepted || item.suspicious || item.own) continue;
    auto level = levels.find(item.room);
    if (level != levels.end() && level->second == NotificationLevel::None) continue;
    const bool wants_mention = level != levels.end() && level->second == NotificationLevel::Mentions;
    if (!wants_mention && item.text.find("mention:") == std::string::npos) continue;
    if (auto found = mentions.find(*item_ids[i]); found != mentions.end())
      fill_mentions(found->second, names, agents, me, item);
  }
  if (reading) (void)reading->commit();
  std::optional<std::string> room_in_view;
  bool focused = false;
  {
    std::lock_guard lock(app.window_mutex);
    room_in_view = app.window.room_in_view;
    focused = app.window.window_focused;
  }
  return notification_plan(items, levels, room_in_view, focused);
}

std::vector<Notification> notification_plan(const std::vector<NotificationItem>& items,
                                            const std::map<std::string, NotificationLevel>& levels,
                                            const std::optional<std::string>& room_in_view, bool focused) {
  struct Group {
    std::vector<const NotificationItem*> items;
    std::int64_t newest = 0;
    const NotificationItem* title_item = nullptr;
  };
  std::map<std::string, Group> groups;
  for (const NotificationItem& item : items) {
    if (item.own) continue;
    auto level_at = levels.find(item.room);
    const NotificationLevel level = level_at == levels.end() ? NotificationLevel::All : level_at->second;
    if (level == NotificationLevel::Mentions && !item.mentions_me) continue;
    if (!notify_match(level, item.room, room_in_view, focused)) continue;
    Group& group = groups[item.room];
    // Of equal arrivals the later item names the group.
    if (group.title_item == nullptr || item.arrived >= group.newest) {
      group.newest = item.arrived;
      group.title_item = &item;
    }
    group.items.push_back(&item);
  }
  // std::map already orders rooms by bytes; a stable sort keeps that for ties.
  std::vector<const Group*> ordered;
  for (const auto& [room, group] : groups) ordered.push_back(&group);
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const Group* a, const Group* b) { return a->newest > b->newest; });

  // Past the cap only the count of chats is shown, so their texts are never made.
  const std::size_t worded =
      ordered.size() > kNotificationsPerBatch ? kNotificationsPerBatch - 1 : ordered.size();
  std::vector<Notification> batch;
  for (const Group* group : std::span(ordered).first(worded)) {
    if (group->items.size() == 1) {
      batch.push_back({notification_title(*group->items.front()), notification_body(*group->items.front())});
    } else {
      batch.push_back(
          {notification_title(*group->title_item), fmt::format("{} new messages", group->items.size())});
    }
  }
  if (worded < ordered.size()) {
    batch.push_back({"nolvane", fmt::format("and {} more chats", ordered.size() - worded)});
  }
  return batch;
}

std::string clean_notification_text(std::string_view text) {
  return core::text::collapse_whitespace(core::text::show_invisible_characters(text));
}

std::string notification_title(const NotificationItem& item) {
  if (item.is_private) return clean_notification_text(item.sender_name);
  return fmt::format("{} in {}", clean_notification_text(item.sender_name),
                     clean_notification_text(item.room_title));
}

std::string notification_body(const NotificationItem& item) {
  if (item.unaccepted)
    return clean_notification_text(
        fmt::format("A message from {}'s new key, not accepted yet", item.sender_name));
  if (item.suspicious)
    return clean_notification_text(fmt::format("a suspicious message in {}", item.room_title));
  std::string body = clean_notification_text(mentions_as_names(item.text, item.mention_names));
  if (!body.empty()) return core::text::cut_with_ellipsis(body, kBodyLimit);
  if (item.not_photo.empty()) return "sent a message";
  const bool any_file = std::ranges::any_of(item.not_photo, [](bool f) { return f; });
  return any_file ? "sent a file" : "sent a photo";
}

namespace {

// The index of "mention:N" when N is digits without a leading zero that fit
// 64 bits.
std::optional<std::uint64_t> mention_index(std::string_view target) {
  constexpr std::string_view kScheme = "mention:";
  if (!target.starts_with(kScheme)) return std::nullopt;
  const std::string_view digits = target.substr(kScheme.size());
  if (digits.empty() || (digits.size() > 1 && digits.front() == '0')) return std::nullopt;
  if (!std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

}  // namespace

std::string mentions_as_names(std::string_view text, const std::map<std::uint64_t, std::string>& names) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // The delimiters are ASCII, so bytes can be walked: no byte of a longer
    // UTF-8 sequence equals one of them.
    if (c == '[' && (i == 0 || (text[i - 1] != '!' && text[i - 1] != '\\'))) {
      const std::size_t close = text.find(']', i + 1);
      const std::size_t inner_open = text.find('[', i + 1);
      const bool label_ok =
          close != std::string_view::npos && (inner_open == std::string_view::npos || inner_open > close);
      if (label_ok && close + 1 < text.size() && text[close + 1] == '(') {
        const std::size_t end = text.find(')', close + 2);
        if (end != std::string_view::npos) {
          const auto index = mention_index(text.substr(close + 2, end - close - 2));
          if (index) {
            if (auto name = names.find(*index); name != names.end()) {
              out += '@';
              out += name->second;
              i = end + 1;
              continue;
            }
          }
        }
      }
    }
    out += c;
    ++i;
  }
  return out;
}

Notification notify_draft_ready(std::string_view agent_name, std::string_view room_name) {
  return {"nolvane",
          clean_notification_text(fmt::format("{}'s draft is ready in {}", agent_name, room_name))};
}

}  // namespace nolvane::app
