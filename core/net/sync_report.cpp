/*
 * Folds results into a SyncReport in two ways: tally_entry_outcomes counts the outcomes of one
 * page, and merge adds the partial report of a step. Both only add to what the report holds,
 * except for note and key_package_failure, where a newer text takes the place of the older one.
 */
#include "core/net/sync_report.h"

#include <iterator>

namespace nolvane::core::net {

namespace {
// Moves the elements, not the vector, so what the target already holds stays in front.
template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}
}  // namespace

void SyncReport::merge(SyncReport partial) {
  append(unreadable, std::move(partial.unreadable));
  append(kept_file_failures, std::move(partial.kept_file_failures));
  received_messages += partial.received_messages;
  key_changes_applied += partial.key_changes_applied;
  must_rejoin = must_rejoin || partial.must_rejoin;
  repair_waiting = repair_waiting || partial.repair_waiting;
  if (partial.note) note = std::move(partial.note);
  append(failed_posts, std::move(partial.failed_posts));
  append(post_failures, std::move(partial.post_failures));
  // Goes through note_posting_wait so that a pair listed in both reports appears once; a new time
  // for a listed room becomes a further entry.
  for (const auto& [room, until] : partial.posting_waits) note_posting_wait(room, until);
  append(dropped_changes, std::move(partial.dropped_changes));
  if (partial.key_package_failure) key_package_failure = std::move(partial.key_package_failure);
}

void SyncReport::note_posting_wait(std::string_view room, std::int64_t until) {
  for (const auto& [listed, at] : posting_waits) {
    if (listed == room && at == until) return;
  }
  posting_waits.emplace_back(std::string(room), until);
}

bool tally_entry_outcomes(SyncReport& report, std::vector<EntryOutcome> outcomes) {
  for (EntryOutcome& o : outcomes) {
    if (auto* received = std::get_if<outcome::Received>(&o)) {
      if (received->new_message) ++report.received_messages;
    } else if (std::holds_alternative<outcome::KeyChange>(o)) {
      ++report.key_changes_applied;
    } else if (auto* unreadable = std::get_if<outcome::Unreadable>(&o)) {
      report.unreadable.emplace_back(unreadable->seq, std::move(unreadable->reason));
    } else if (std::holds_alternative<outcome::EpochAhead>(o) ||
               std::holds_alternative<outcome::MustRejoin>(o)) {
      // An epoch ahead is recorded as a rejoin too. What follows in the page is neither counted
      // nor listed: one new message, MustRejoin and an Unreadable give one message and no
      // unreadable entry.
      report.must_rejoin = true;
      return true;
    } else if (std::holds_alternative<outcome::RepairWaiting>(o)) {
      report.repair_waiting = true;
      return true;
    }
  }
  return false;
}

}  // namespace nolvane::core::net
