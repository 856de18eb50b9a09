// Automatic starts: which of the account's agents answer which newly arrived
// room message on their own. One scan reads the arrivals after the mark
// "auto.after" (an arrival number of this store, never a time), at most 200,
// held-back starts that came due first, and weighs each agent of the room
// against its rule and the guards: confirmed rooms only, unaccepted authors
// skipped, suspicious messages stop with a notice, mentions of a "mine" agent
// by another person notify, a room with 10 automatic posts in a row is
// paused, an agent whose post waits for the posting limit is skipped, and an
// agent starts at most once a minute per room (later starts are held back in
// "auto.deferred", read once and written once per scan).
//
// Everything runs under the state lock on this device's store; nothing waits
// for the network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/state.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store.h"

namespace nolvane::app::answering {

inline constexpr std::string_view kAutoAfterSetting = "auto.after";
inline constexpr std::string_view kAutoDeferredSetting = "auto.deferred";
inline constexpr std::size_t kAutoScanLimit = 200;
inline constexpr std::uint32_t kPauseAfterPosts = 10;
inline constexpr std::int64_t kAutoRepeatMs = 60'000;
inline constexpr std::int64_t kFirstMarkAgeMs = 3'600'000;

struct AutoStartPlan {
  std::string request;
  std::string agent;
  std::string room;
  std::string message;
  std::string start;  // "mention" or "every"
  std::string mode;   // "own" or "review"
  bool operator==(const AutoStartPlan&) const = default;
};

// Room and message are empty for the summary notice.
struct AutoNotice {
  std::string room;
  std::string message;
  std::string text;
  bool operator==(const AutoNotice&) const = default;
};

struct AutoScan {
  std::optional<std::int64_t> after;  // the largest arrival number read
  std::vector<AutoStartPlan> starts;
  std::vector<AutoNotice> notices;
  // Damage met and set aside on the way (a damaged "auto.deferred"); the
  // task reports each once.
  std::vector<std::string> set_aside;
};

struct AutoNotifyContext {
  std::optional<json::Value> levels;  // the synced "notify.rooms"
  std::optional<std::string> room_in_view;
  bool focused = false;
};

// Caches the mark in `state` when none is: the stored "auto.after", else the
// newest arrival among messages sent before now − 1 h (0 when none), which is
// then written.
void ensure_auto_after(CoreState& state, core::store::Store& store, std::int64_t now);

// The synced levels (none when unreadable), the room in view and the focus.
AutoNotifyContext auto_notify_levels(AppState& app, const core::store::Store& store);

[[nodiscard]] expected<AutoScan, std::string> scan_new_messages_for_agents(core::store::Store& store,
                                                                           CoreState& state, std::int64_t now,
                                                                           const AutoNotifyContext& context);

// Whether the agent may start in the room again: no readable last start, or
// one at least a minute ago.
bool may_start_again(const core::store::Store& store, std::string_view agent, std::string_view room,
                     std::int64_t now);
void note_auto_start(core::store::Store& store, std::string_view agent, std::string_view room,
                     std::int64_t now);
std::optional<std::int64_t> next_auto_start_time(const core::store::Store& store, std::string_view agent,
                                                 std::string_view room);

// The due held-back starts as (agent, message), taken out of the setting. A
// damaged setting is replaced by an empty object and its text added to
// `set_aside`.
[[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, std::string>
take_due_held_back_starts(core::store::Store& store, std::int64_t now, std::vector<std::string>& set_aside);

// Six or more: the first four and "and {} more".
std::vector<AutoNotice> cap_auto_notices(std::vector<AutoNotice> notices);

}  // namespace nolvane::app::answering
