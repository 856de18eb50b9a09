/*
 * Decides which of the account's agents answer newly arrived messages.
 * scan_new_messages_for_agents first takes the held-back starts that are due out of their setting,
 * then walks the arrivals after the mark, and passes both kinds to decide_auto_starts, which
 * weighs each live agent of the room. A decision ends as a planned start, a notice, a start held
 * back for later, or nothing. ScanCaches lives for one scan and spares repeated reads. The scan
 * only reports the largest arrival number it read: the caller must move state.auto_after to it, or
 * the next scan reads the same messages again.
 */
#include "app/answering/auto_starts.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "app/errors/readable.h"
#include "app/notify/notify_levels.h"
#include "core/agent/react.h"
#include "core/agent/record.h"
#include "core/agent/store_readers.h"
#include "core/net/store_adapter.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/message_queries.h"
#include "core/store/messages.h"
#include "core/store/profiles.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "proto/identity.h"

namespace nolvane::app::answering {

namespace {

using core::agent::AgentRecord;
using core::store::Store;

constexpr std::string_view kDeferredDamaged = "the stored held-back starts are damaged";

// One setting for each pair of agent and room: agent "a1b2c3d4e5f6" in room "r" gives
// "auto.start.a1b2c3d4e5f6.r".
std::string last_start_setting(std::string_view agent, std::string_view room) {
  return fmt::format("auto.start.{}.{}", agent, room);
}

// A failed read, a missing setting and a value that is no integer all give nullopt, which
// may_start_again takes as leave to start.
std::optional<std::int64_t> last_start_of(const Store& store, std::string_view agent, std::string_view room) {
  auto value = core::store::local_setting(store, last_start_setting(agent, room));
  if (!value || !*value) return std::nullopt;
  return (*value)->if_int64();
}

// The held-back starts by member name; a damaged setting (not an object, or
// a member without a text `message` and an integer `due`) gives its text.
struct HeldBack {
  std::string message;
  std::int64_t due = 0;
};
using HeldBackStarts = std::map<std::string, HeldBack>;

// The outer error means that the store could not be read. Damage is no error here: it comes back
// as the second member of the pair, next to an empty map, so that the caller can tell the two
// apart.
expected<std::pair<HeldBackStarts, std::optional<std::string>>, std::string> read_held_back(
    const Store& store) {
  auto value = core::store::local_setting(store, kAutoDeferredSetting);
  if (!value) return unexpected("the held-back starts could not be read: " + value.error().message());
  HeldBackStarts starts;
  if (!*value) return std::pair{std::move(starts), std::optional<std::string>()};
  const json::Object* members = (*value)->if_object();
  if (!members) return std::pair{HeldBackStarts{}, std::optional<std::string>(kDeferredDamaged)};
  for (const json::Member& member : *members) {
    const json::Value* message = member.value.find("message");
    const json::Value* due = member.value.find("due");
    if (!message || !message->if_string() || !due || !due->if_int64()) {
      // One damaged member discards the members already read too, so a caller never gets half of
      // the setting.
      return std::pair{HeldBackStarts{}, std::optional<std::string>(
                                             fmt::format("a held-back start is damaged ({})", member.key))};
    }
    starts[member.key] = HeldBack{*message->if_string(), *due->if_int64()};
  }
  return std::pair{std::move(starts), std::optional<std::string>()};
}

// The members come out in ascending byte order of their names.
expected<void, core::store::StoreError> write_held_back(Store& store, const HeldBackStarts& starts) {
  json::Object members;
  for (const auto& [name, start] : starts) {
    json::Value entry;
    entry.set("message", start.message);
    entry.set("due", start.due);
    members.push_back(json::Member{name, std::move(entry)});
  }
  return core::store::put_local_setting(store, kAutoDeferredSetting, json::Value(std::move(members)));
}

// Reads the held-back starts; damage is set aside: the setting becomes an
// empty object and the text goes to `set_aside`, so that it is reported once
// and never stops later scans.
expected<HeldBackStarts, std::string> held_back_or_set_aside(Store& store,
                                                             std::vector<std::string>& set_aside) {
  // A failed read returns here, before the setting is touched. Only a value that was read and
  // found damaged is overwritten.
  NV_TRY(auto read, read_held_back(store));
  if (read.second) {
    if (auto cleared = write_held_back(store, {}); !cleared) {
      return unexpected("the held-back starts could not be kept: " + cleared.error().message());
    }
    set_aside.push_back(std::move(*read.second));
  }
  return std::move(read.first);
}

// State shared by the decisions of one scan. It must not outlive the scan, since members, pauses
// and held-back starts can change between scans.
struct ScanCaches {
  // The held-back starts, read at the first start held back and written
  // once at the end of the scan.
  std::optional<HeldBackStarts> held;
  bool held_changed = false;
  std::map<std::string, std::vector<std::string>, std::less<>> room_agents;
  std::map<std::string, bool, std::less<>> room_paused;
  // Ids of messages whose mention was already considered for a notice.
  std::set<std::string, std::less<>> noticed;
};

// What stays the same for the whole scan. Most members are references, so the records and the
// context must outlive it.
struct ScanInputs {
  Store& store;
  CoreState& state;
  std::string own_person;
  const std::vector<AgentRecord>& records;
  std::int64_t now;
  const AutoNotifyContext& context;
};

// The binary search needs `records` in ascending order of id. An unknown agent and a deleted one
// both give nullptr.
const AgentRecord* live_record(const std::vector<AgentRecord>& records, std::string_view agent) {
  auto it = std::ranges::lower_bound(records, agent, {}, &AgentRecord::id);
  if (it == records.end() || it->id != agent || it->deleted) return nullptr;
  return &*it;
}

// The ids of the account's own live agents among the room's members, each once and in ascending
// order. An agent with several devices in the room counts once because the ids pass through a set.
// The pointer leads into caches.room_agents, a std::map, so it stays valid when later rooms are
// added.
expected<const std::vector<std::string>*, std::string> agents_of_room(const ScanInputs& in,
                                                                      ScanCaches& caches,
                                                                      std::string_view room) {
  if (auto it = caches.room_agents.find(room); it != caches.room_agents.end()) return &it->second;
  auto members = core::store::room_members(in.store, room);
  if (!members)
    return unexpected(
        fmt::format("the members of {} could not be read: {}", room, members.error().message()));
  std::set<std::string> agents;
  for (const std::string& member : *members) {
    auto identity = proto::parse_identity(member);
    if (!identity || !identity->agent() || identity->person() != in.own_person) continue;
    if (live_record(in.records, identity->agent()->agent)) agents.insert(identity->agent()->agent);
  }
  // nullptr stands for a room without such agents. This result is not cached, so a further message
  // of the room reads the members again.
  if (agents.empty()) return static_cast<const std::vector<std::string>*>(nullptr);
  auto [it, inserted] =
      caches.room_agents.emplace(std::string(room), std::vector<std::string>(agents.begin(), agents.end()));
  return &it->second;
}

// The count is taken once per scan and room, so all messages of a room in one scan get the same
// answer. With kPauseAfterPosts at 10, nine posts in a row do not pause the room and ten do.
bool room_paused(const ScanInputs& in, ScanCaches& caches, std::string_view room) {
  if (auto it = caches.room_paused.find(room); it != caches.room_paused.end()) return it->second;
  auto count = core::store::automatic_posts_in_a_row(in.store, room);
  // An unreadable count counts as paused.
  const bool paused = !count || *count >= kPauseAfterPosts;
  caches.room_paused.emplace(std::string(room), paused);
  return paused;
}

// Whether this computer's client of the agent holds a post waiting for a
// retry time still ahead; a read failure counts as none.
bool waits_for_posting_limit(CoreState& state, std::string_view agent, std::int64_t now) {
  auto it = state.agent_clients.find(std::string(agent));
  if (it == state.agent_clients.end()) return false;
  auto store = core::net::store_of(it->second, "looking for waiting posts");
  if (!store) return false;
  auto waiting = core::store::has_waiting_post(**store, now);
  return waiting && *waiting;
}

std::string author_name(const Store& store, std::string_view room, std::string_view person) {
  auto name = person_display_name(store, room, person);
  return name ? name->name : std::string("someone");
}

// Weighs one message for each live agent of its room and adds the outcome to `scan` and `caches`.
// `only_agent` is set for a held-back start: the other agents already had their turn when the
// message arrived, and so had the mention notice. Returning without an error and without a result
// is normal, for instance in an unconfirmed room or for an author that does not parse. An error
// ends the whole scan.
expected<void, std::string> decide_auto_starts(const ScanInputs& in, ScanCaches& caches,
                                               const core::store::StoredMessage& message, AutoScan& scan,
                                               std::optional<std::string_view> only_agent) {
  auto confirmed = core::store::room_confirmed(in.store, message.room);
  if (!confirmed)
    return unexpected("the room's confirmation could not be read: " + confirmed.error().message());
  if (!*confirmed) return {};
  NV_TRY(const std::vector<std::string>* agents, agents_of_room(in, caches, message.room));
  if (!agents) return {};
  auto author = proto::parse_identity(message.author);
  if (!author) return {};
  auto mentions = core::store::message_mentions(in.store, message.id);
  if (!mentions) return unexpected("a message's mentions could not be read: " + mentions.error().message());
  bool suspicious = message.hidden_suspicious;
  // The details are read only when the flag on the message does not settle the question already.
  if (!suspicious) {
    auto found = core::store::message_details(in.store, message);
    if (!found) return unexpected("a message's suspicion could not be read: " + found.error().message());
    suspicious = *found;
  }
  // A damaged notification setting counts as "none".
  const NotificationLevel level =
      read_notify_levels(in.context.levels, message.room).value_or(NotificationLevel::None);

  // These facts are the same for every agent. Whether the message mentions the agent is set on a
  // copy inside the loop.
  const core::agent::MessageFacts facts_base{
      author->agent() ? std::optional<std::string>(author->agent()->agent) : std::nullopt,
      author->person(),
      message.id,
      message.sent_at,
      !author->is_agent(),
      false};
  for (const std::string& agent : *agents) {
    if (only_agent && *only_agent != agent) continue;
    const AgentRecord* record = live_record(in.records, agent);
    if (!record) continue;
    const auto room_rule = record->rooms.find(message.room);
    const core::agent::AgentRoom rule =
        room_rule == record->rooms.end() ? core::agent::AgentRoom{} : room_rule->second;
    const bool mentioned = std::ranges::any_of(*mentions, [&](const core::store::MentionRow& m) {
      return m.person == in.own_person && m.agent_id == agent;
    });
    using core::records::Reacts;
    // Click and Mine agents do not start on another person's mention, so the user is told instead.
    // This has to come before the Click check below, which would skip the notice.
    if (!only_agent && mentioned && author->person() != in.own_person &&
        (rule.reacts == Reacts::Click || rule.reacts == Reacts::Mine) &&
        !caches.noticed.contains(message.id)) {
      // Marked before the level is checked, so a message gives at most one mention notice. It
      // names the first mentioned agent that qualifies, in ascending order of id.
      caches.noticed.insert(message.id);
      if (notify_match(level, message.room, in.context.room_in_view, in.context.focused)) {
        scan.notices.push_back(
            AutoNotice{message.room, message.id,
                       core::agent::asks_to_reply_text(author_name(in.store, message.room, author->person()),
                                                       record->name)});
      }
    }
    if (rule.reacts == Reacts::Click) continue;
    const bool paused = room_paused(in, caches, message.room);
    core::agent::MessageFacts facts = facts_base;
    facts.mentions_agent = mentioned;
    const core::agent::AgentStart decided = core::agent::agent_start_for_message(
        agent, message.room, in.own_person, rule, facts, in.now, paused, suspicious);
    // This notice does not pass through notify_match, so a silenced room or one in view gets it
    // too. Each agent that was stopped adds its own.
    if (std::holds_alternative<core::agent::StopStart>(decided)) {
      scan.notices.push_back(AutoNotice{
          message.room, message.id,
          fmt::format("a suspicious message in this room stopped {}; open it to look", record->name)});
      continue;
    }
    const auto* start = std::get_if<core::agent::AutoStart>(&decided);
    if (!start) continue;
    // The message is dropped for this agent, not held back, and the last start stays as it was, so
    // the agent is free for a later message once the retry time has passed.
    if (waits_for_posting_limit(in.state, agent, in.now)) continue;
    if (may_start_again(in.store, agent, message.room, in.now)) {
      // Noted at once, so that the next message of the same scan already finds the minute running
      // and is held back.
      note_auto_start(in.store, agent, message.room, in.now);
      scan.starts.push_back(
          AutoStartPlan{start->request, agent, message.room, message.id, start->start, start->mode});
      continue;
    }
    const std::int64_t due = next_auto_start_time(in.store, agent, message.room).value_or(in.now);
    // Read only after take_due_held_back_starts has removed the due entries, so writing this map
    // back at the end cannot revive them. The entry's key is agent and room, so a later message
    // replaces an earlier one: with m1 started and m2 and m3 following within the minute, only m3
    // is kept.
    if (!caches.held) {
      NV_TRY(HeldBackStarts read, held_back_or_set_aside(in.store, scan.set_aside));
      caches.held = std::move(read);
    }
    (*caches.held)[fmt::format("{}|{}", agent, message.room)] = HeldBack{message.id, due};
    caches.held_changed = true;
  }
  return {};
}

}  // namespace

// A mark already in `state` wins, then the stored one. A stored value that is not an integer is
// replaced by a fresh mark.
void ensure_auto_after(CoreState& state, Store& store, std::int64_t now) {
  if (state.auto_after) return;
  if (auto stored = core::store::local_setting(store, kAutoAfterSetting); stored && *stored) {
    if (auto mark = (*stored)->if_int64()) {
      state.auto_after = *mark;
      return;
    }
  }
  // Guards the subtraction against underflow. With now = 10'000'000 the limit is 6'400'000, and
  // messages sent before it count as history.
  const std::int64_t before =
      now < std::numeric_limits<std::int64_t>::min() + kFirstMarkAgeMs ? now : now - kFirstMarkAgeMs;
  const std::int64_t mark =
      core::store::last_arrived_before(store, before).value_or(std::nullopt).value_or(0);
  state.auto_after = mark;
  (void)core::store::put_local_setting(store, kAutoAfterSetting, json::Value(mark));
}

AutoNotifyContext auto_notify_levels(AppState& app, const Store& store) {
  AutoNotifyContext context;
  context.levels = core::store::setting(store, "notify.rooms").value_or(std::nullopt);
  // The settings are read before this lock is taken, so the window is held only while two fields
  // are copied.
  std::lock_guard window(app.window_mutex);
  context.room_in_view = app.window.room_in_view;
  context.focused = app.window.window_focused;
  return context;
}

// If the clock was set back, the difference is negative and the agent waits until the time has
// passed the last start by a minute again.
bool may_start_again(const Store& store, std::string_view agent, std::string_view room, std::int64_t now) {
  const std::optional<std::int64_t> last = last_start_of(store, agent, room);
  if (!last) return true;
  // Saturating: a last start far in the future or past never overflows.
  if (*last > 0 && now < std::numeric_limits<std::int64_t>::min() + *last) return false;
  if (*last < 0 && now > std::numeric_limits<std::int64_t>::max() + *last) return true;
  // True from exactly 60'000 ms on: a difference of 59'999 is refused. This matches
  // next_auto_start_time, so a held-back start is allowed at the very moment it comes due.
  return now - *last > kAutoRepeatMs - 1;
}

void note_auto_start(Store& store, std::string_view agent, std::string_view room, std::int64_t now) {
  (void)core::store::put_local_setting(store, last_start_setting(agent, room), json::Value(now));
}

std::optional<std::int64_t> next_auto_start_time(const Store& store, std::string_view agent,
                                                 std::string_view room) {
  const std::optional<std::int64_t> last = last_start_of(store, agent, room);
  if (!last) return std::nullopt;
  // Stops at the largest value instead of overflowing.
  if (*last > std::numeric_limits<std::int64_t>::max() - kAutoRepeatMs)
    return std::numeric_limits<std::int64_t>::max();
  return *last + kAutoRepeatMs;
}

// Taking a start out is final: the caller must decide on each returned message now, and one that a
// guard then refuses is not tried again. Entries whose time is still ahead stay in the setting.
expected<std::vector<std::pair<std::string, std::string>>, std::string> take_due_held_back_starts(
    Store& store, std::int64_t now, std::vector<std::string>& set_aside) {
  NV_TRY(HeldBackStarts starts, held_back_or_set_aside(store, set_aside));
  std::vector<std::pair<std::string, std::string>> due;
  for (auto it = starts.begin(); it != starts.end();) {
    if (it->second.due > now) {
      ++it;
      continue;
    }
    // A reference into the map's node, so it must be used before the erase below. Only the agent
    // is cut from the name, as the message itself knows its room; without a "|" the whole name is
    // taken.
    const std::string& name = it->first;
    due.emplace_back(name.substr(0, name.find('|')), it->second.message);
    it = starts.erase(it);
  }
  // With nothing due the map is unchanged, and the write is spared.
  if (!due.empty()) {
    if (auto written = write_held_back(store, starts); !written) {
      return unexpected("the held-back starts could not be kept: " + written.error().message());
    }
  }
  return due;
}

// Five notices pass unchanged. Seven become the first four and "and 3 more", so the result never
// holds more than five.
std::vector<AutoNotice> cap_auto_notices(std::vector<AutoNotice> notices) {
  if (notices.size() < 6) return notices;
  const std::size_t more = notices.size() - 4;
  notices.resize(4);
  notices.push_back(AutoNotice{"", "", fmt::format("and {} more", more)});
  return notices;
}

// Without an own identity or a live agent the scan comes back empty and without `after`, so the
// mark stays where it is. An error gives no `after` either.
expected<AutoScan, std::string> scan_new_messages_for_agents(Store& store, CoreState& state, std::int64_t now,
                                                             const AutoNotifyContext& context) {
  AutoScan scan;
  auto own = core::store::own_identity(store);
  if (!own) return unexpected("this device's identity could not be read: " + own.error().message());
  if (!*own) return scan;
  auto records = core::agent::list_agent_records(store);
  if (!records) return unexpected(records.error().text);
  // Also true for an empty list, so an account without agents stops here.
  if (std::ranges::all_of(*records, &AgentRecord::deleted)) return scan;
  auto arrived = core::store::messages_arrived_after(store, state.auto_after.value_or(0), kAutoScanLimit);
  if (!arrived) return unexpected("the new messages could not be read: " + arrived.error().message());
  auto unaccepted_rows = core::store::unaccepted_devices(store);
  if (!unaccepted_rows) {
    return unexpected("the unaccepted devices could not be read: " + unaccepted_rows.error().message());
  }
  std::set<std::string, std::less<>> unaccepted;
  for (const auto& row : *unaccepted_rows) unaccepted.insert(row.identity);

  const ScanInputs in{store, state, std::string(proto::person_of((*own)->identity)), *records, now, context};
  ScanCaches caches;
  // Due starts go first: if one starts now, it takes the agent's minute in that room, and a new
  // arrival there is held back behind it.
  NV_TRY(auto due, take_due_held_back_starts(store, now, scan.set_aside));
  for (const auto& [agent, id] : due) {
    auto message = core::store::arrived_message(store, id);
    if (!message) return unexpected("a held-back message could not be read: " + message.error().message());
    // The message may have been deleted, or its author's device may have become unaccepted, while
    // the start was held back.
    if (!*message || (*message)->deleted || unaccepted.contains((*message)->author)) continue;
    NV_TRY_VOID(decide_auto_starts(in, caches, **message, scan, std::string_view(agent)));
  }
  for (const core::store::ArrivedMessage& item : *arrived) {
    // Counted before the author check, so that messages of unaccepted devices are passed over for
    // good and do not fill the next scan.
    if (!scan.after || item.arrived > *scan.after) scan.after = item.arrived;
    if (unaccepted.contains(item.message.author)) continue;
    NV_TRY_VOID(decide_auto_starts(in, caches, item.message, scan, std::nullopt));
  }
  // One write for the whole scan, however many starts were held back.
  if (caches.held_changed) {
    if (auto written = write_held_back(store, *caches.held); !written) {
      return unexpected("a held-back start could not be kept: " + written.error().message());
    }
  }
  scan.notices = cap_auto_notices(std::move(scan.notices));
  return scan;
}

}  // namespace nolvane::app::answering
