// What one sync pass changed and met. Each per-room step fills a report of
// its own, which the caller merges into the pass's; the shell's event
// forwarder reads a few of the fields after the pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/outbox/room_change.h"

namespace nolvane::core::net {

// A (room, identity) pair, with the reason where a step did not happen.
struct RoomIdentity {
  std::string room;
  std::string identity;
  bool operator==(const RoomIdentity&) const = default;
};
struct RoomIdentityReason {
  std::string room;
  std::string identity;
  std::string reason;
  bool operator==(const RoomIdentityReason&) const = default;
};

struct SyncReport {
  // ---- lists, appended on merge ----
  std::vector<std::pair<std::uint64_t, std::string>> unreadable_entries;  // (place, reason), in order met
  std::vector<std::string> failed_posts;                                  // local ids of messages that failed
  std::vector<std::pair<std::string, std::string>> post_failures;     // (local id, reason), as failed_posts
  std::vector<std::pair<std::string, std::string>> welcome_failures;  // (room, error text)
  std::vector<std::pair<std::string, std::uint64_t>> bad_welcomes;    // (room, place)
  std::vector<std::pair<std::string, std::string>> bad_welcome_failures;  // (room, error text)
  std::vector<std::pair<std::string, std::string>> refused_rooms;         // (room, refusal text)
  std::vector<RoomIdentity> newcomers_to_add_again;
  std::vector<std::string> dropped_changes;  // local ids of own key changes dropped on Behind
  std::vector<RoomIdentityReason> rejoins_not_added;
  std::vector<RoomIdentityReason> welcomes_dropped;  // (room, newcomer, the relay's refusal for good)
  std::vector<RoomIdentity> removals_made;
  std::vector<RoomIdentity> stranded_readded;
  std::vector<RoomIdentityReason> stranded_not_readded;
  std::vector<std::string> changed_keys;                                // person ids
  std::vector<std::pair<std::string, std::string>> take_back_failures;  // (person, error text)
  std::vector<std::pair<std::string, std::int64_t>> posting_waits;  // (room, held until ms), each pair once
  std::vector<std::pair<std::string, std::string>> kept_file_failures;  // (file name, error text)
  std::vector<std::string> ask_errors;
  // ---- counters, added on merge ----
  std::uint64_t new_posts = 0;
  std::uint64_t own_entries = 0;
  std::uint64_t welcomes_sent = 0;
  // ---- flags, set once set ----
  bool must_rejoin = false;
  bool repair_waiting = false;
  // ---- texts: a present one replaces on merge ----
  std::optional<std::string> key_reset_error;
  std::optional<std::string> key_package_failure;

  // Adds (room, until) to posting_waits unless that pair is listed.
  void note_posting_wait(std::string_view room, std::int64_t until);

  void merge(SyncReport partial);
};

// Tallies one applied page's room changes, in order: a new post with its
// sender counts, an own entry counts, an unreadable entry is listed; a
// must-rejoin or left-out repair sets must_rejoin and a waiting repair sets
// repair_waiting, and either stops the tally (true: reading stops there).
bool count_queued_events(SyncReport& report, const std::vector<outbox::RoomChange>& changes);

}  // namespace nolvane::core::net
