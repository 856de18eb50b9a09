// Tallies of a sync pass: folding one page's entry outcomes into the pass's
// report, and merging the partial report of one step into it. The report
// holds the fields these two need; the sync pass owns their meaning.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nolvane::core::net {

// What applying one fetched entry came to, in the kinds the tally tells apart.
namespace outcome {
struct Received {
  bool new_message = false;  // a new message row was stored (not an edit, reaction, …)
};
struct KeyChange {
  std::uint64_t seq = 0;
};
struct Unreadable {
  std::uint64_t seq = 0;
  std::string reason;
};
struct EpochAhead {};
struct MustRejoin {};
struct RepairWaiting {};
struct RoleEntry {};
}  // namespace outcome
using EntryOutcome =
    std::variant<outcome::Received, outcome::KeyChange, outcome::Unreadable, outcome::EpochAhead,
                 outcome::MustRejoin, outcome::RepairWaiting, outcome::RoleEntry>;

struct SyncReport {
  std::vector<std::pair<std::uint64_t, std::string>> unreadable;  // place and reason, in the order met
  std::vector<std::string> kept_file_failures;                    // "the file {} could not be kept: {}"
  std::uint64_t received_messages = 0;
  std::uint64_t key_changes_applied = 0;
  bool must_rejoin = false;
  bool repair_waiting = false;
  std::optional<std::string> note;
  // Written by the room's outbox flush.
  std::vector<std::string> failed_posts;                            // local ids of messages that failed
  std::vector<std::pair<std::string, std::string>> post_failures;   // (local id, reason), as failed_posts
  std::vector<std::pair<std::string, std::int64_t>> posting_waits;  // (room, held until ms), each pair once
  std::vector<std::string> dropped_changes;                         // key changes dropped on Behind
  // Why the key-package top-up failed; empty after one that succeeded.
  std::optional<std::string> key_package_failure;

  // Adds (room, until) to posting_waits unless that pair is listed.
  void note_posting_wait(std::string_view room, std::int64_t until);

  // Lists append (a posting wait only once), counters add, flags stay set once set, and a text of the
  // partial report replaces this one's.
  void merge(SyncReport partial);
};

// Adds one page's outcomes, in entry order; stops at the first outcome that
// marks the room to be rejoined or a repair as waiting (true), else false.
bool tally_entry_outcomes(SyncReport& report, std::vector<EntryOutcome> outcomes);

}  // namespace nolvane::core::net
