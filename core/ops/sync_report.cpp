/*
 * Gathers what separate sync steps report into one SyncReport and tallies a page of room changes
 * into it. A step fills a report of its own, and merge then folds that into the caller's: lists
 * grow at the end, counters add up, flags stay set and a present text replaces the old one.
 * Posting waits go through note_posting_wait instead, so a pair both reports hold is listed once.
 */
#include "core/ops/sync_report.h"

#include <iterator>
#include <type_traits>
#include <variant>

namespace nolvane::core::net {

namespace {
// Moves the elements across, so `from` keeps its length but its strings are left in an unspecified
// state.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

// An empty `from` means nothing to say, not a request to clear, so an earlier error text survives
// later reports without one.
template <class T>
void replace_if_present(std::optional<T>& to, std::optional<T>&& from) {
  if (from) to = std::move(from);
}
}  // namespace

void SyncReport::merge(SyncReport partial) {
  append(unreadable_entries, std::move(partial.unreadable_entries));
  append(failed_posts, std::move(partial.failed_posts));
  append(post_failures, std::move(partial.post_failures));
  append(welcome_failures, std::move(partial.welcome_failures));
  append(bad_welcomes, std::move(partial.bad_welcomes));
  append(bad_welcome_failures, std::move(partial.bad_welcome_failures));
  append(refused_rooms, std::move(partial.refused_rooms));
  append(newcomers_to_add_again, std::move(partial.newcomers_to_add_again));
  append(dropped_changes, std::move(partial.dropped_changes));
  append(rejoins_not_added, std::move(partial.rejoins_not_added));
  append(welcomes_dropped, std::move(partial.welcomes_dropped));
  append(removals_made, std::move(partial.removals_made));
  append(stranded_readded, std::move(partial.stranded_readded));
  append(stranded_not_readded, std::move(partial.stranded_not_readded));
  append(changed_keys, std::move(partial.changed_keys));
  append(take_back_failures, std::move(partial.take_back_failures));
  // A plain append would repeat a wait that two steps both met.
  for (const auto& [room, until] : partial.posting_waits) note_posting_wait(room, until);
  append(kept_file_failures, std::move(partial.kept_file_failures));
  append(ask_errors, std::move(partial.ask_errors));
  new_posts += partial.new_posts;
  own_entries += partial.own_entries;
  welcomes_sent += partial.welcomes_sent;
  must_rejoin = must_rejoin || partial.must_rejoin;
  repair_waiting = repair_waiting || partial.repair_waiting;
  replace_if_present(key_reset_error, std::move(partial.key_reset_error));
  replace_if_present(key_package_failure, std::move(partial.key_package_failure));
}

// Both parts must match for a pair to count as listed: ("r", 50) and ("r", 60) are two entries.
void SyncReport::note_posting_wait(std::string_view room, std::int64_t until) {
  for (const auto& [listed, at] : posting_waits) {
    if (listed == room && at == until) return;
  }
  posting_waits.emplace_back(std::string(room), until);
}

bool count_queued_events(SyncReport& report, const std::vector<outbox::RoomChange>& changes) {
  namespace change = outbox::change;
  for (const outbox::RoomChange& c : changes) {
    // An edit is also a Received, so it ends in this branch uncounted, as does a message with an
    // empty author.
    if (const auto* received = std::get_if<rooms::Received>(&c)) {
      const auto* message = std::get_if<rooms::Received::Message>(&received->value);
      if (message != nullptr && !message->message.author.empty()) ++report.new_posts;
    } else if (std::holds_alternative<change::OwnEntry>(c)) {
      ++report.own_entries;
    } else if (const auto* unreadable = std::get_if<change::Unreadable>(&c)) {
      report.unreadable_entries.emplace_back(unreadable->seq, unreadable->reason);
    } else if (std::holds_alternative<change::MustRejoin>(c) ||
               std::holds_alternative<change::RepairLeftOut>(c)) {
      // Returns at once, so changes after this one on the page are neither counted nor listed.
      report.must_rejoin = true;
      return true;
    } else if (std::holds_alternative<change::RepairWaiting>(c)) {
      report.repair_waiting = true;
      return true;
    }
  }
  // Kinds without a branch above are passed over and do not stop the tally.
  return false;
}

}  // namespace nolvane::core::net
