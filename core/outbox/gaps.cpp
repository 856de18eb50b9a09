// Settling a skipped range of a room's places.
#include "core/outbox/gaps.h"

#include <fmt/format.h>

#include "base/json.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/queries.h"
#include "core/store/sync_position.h"
#include "core/store/welcomes.h"

namespace nolvane::core::outbox {
namespace {

using store::Connection;
using store::Row;
using store::stored_place;
using store::StoreError;
using store::Transaction;

// Accepts the list whole or not at all: text that is not JSON, a value that is not an array, or a
// single element that is not a text gives an error naming the room. An empty array is no error
// here; settle_own_change decides what that means.
expected<std::vector<std::string>, StoreError> read_newcomers(std::string_view room, std::string_view text) {
  auto list = json::parse(text);
  if (!list) return unexpected(newcomers_list_error(room, list.error()));
  const auto* array = list->if_array();
  if (!array) return unexpected(newcomers_list_error(room, "not a list"));
  std::vector<std::string> out;
  for (const auto& item : *array) {
    const auto* identity = item.if_string();
    if (!identity) return unexpected(newcomers_list_error(room, "a newcomer is not a text"));
    out.emplace_back(*identity);
  }
  return out;
}

// An own key change the relay took inside the range, taken in as if read
// at its place. Gives the newcomers that must be added again.
expected<std::vector<std::string>, StoreError> settle_own_change(store::Store& store, std::string_view room,
                                                                 const store::OutboxChangeRow& row,
                                                                 std::uint64_t kept_from) {
  std::optional<std::string> added = row.added;
  // A row without a recorded list gets one from the pending commit. This has to come before
  // apply_own_key_change below, because the merge uses up that commit.
  if (!added) {
    NV_TRY(auto newcomers, rooms::room_pending_newcomers(store, room));
    json::Array list(newcomers.begin(), newcomers.end());
    added = json::write(json::Value(std::move(list)));
  }
  // As when the change is read back: a repair of this place needs the secret.
  NV_TRY(std::optional<std::string> own, store::own_identity_text(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  // Saved ahead of the merge on the next line, which moves the group to its next epoch: the secret
  // and member list kept for this place are those from before the change.
  NV_TRY_VOID(rooms::save_repair_secret(store, room, row.accepted_seq, *own));
  NV_TRY_VOID(rooms::apply_own_key_change(store, room));
  std::vector<std::string> again;
  const auto place = static_cast<std::uint64_t>(row.accepted_seq);
  // kept_from is the first place after the range, so this holds only for a change at the last
  // skipped place. With [5, 10), a change at 9 gives 10 == 9 + 1 and its Welcome is queued; one at
  // 6 gives 10 != 7 and its newcomers are returned.
  if (kept_from == place + 1) {
    NV_TRY_VOID(store::insert_welcomes(store, room, row.accepted_seq, row.welcome, added));
  } else if (row.welcome) {
    // The places right after the change are gone, so the newcomers never
    // learn where to read from: they must be added again.
    NV_TRY(again, read_newcomers(room, *added));
    // By now the merge is done, but the caller's transaction is still open, so this error takes
    // the merge back too.
    if (again.empty()) {
      return unexpected(StoreError::corrupt(fmt::format(
          "the key change at place {} in {} has a Welcome but no newcomer recorded; it cannot be added again",
          place, room)));
    }
  }
  Connection& conn = store.connection();
  // The change is merged and must stop waiting: enqueue_change refuses a new change while the room
  // has a row of kind 'change'.
  NV_TRY_VOID(conn.execute("DELETE FROM outbox WHERE local_id = ?1", {row.local_id}));
  NV_TRY_VOID(store::add_own_entry(store, room, place));
  return again;
}

}  // namespace

StoreError newcomers_error(std::string_view failure) {
  return StoreError::corrupt(fmt::format("the key change's newcomers could not be read: {}", failure));
}

StoreError newcomers_list_error(std::string_view room, std::string_view failure) {
  return StoreError::corrupt(
      fmt::format("the key change's list of newcomers in {} is damaged: {}", room, failure));
}

expected<std::vector<std::string>, StoreError> settle_skipped_range(
    store::Store& store, std::string_view room, std::uint64_t missed_from, std::uint64_t kept_from,
    std::optional<std::uint64_t> kept_from_epoch, const std::optional<Bytes>& kept_from_group,
    std::int64_t now) {
  Connection& conn = store.connection();
  // Each early return below leaves this uncommitted, which undoes the gap, the merges and the
  // marks together.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // Without an accepted place it cannot be told whether the change fell inside the range, so it
  // can be neither merged nor left alone.
  NV_TRY(auto waiting,
         conn.query_optional<std::string>(
             "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'change' AND accepted_seq IS NULL",
             {room}, [](const Row& r) { return r.text(0); }));
  if (waiting) {
    return unexpected(StoreError::invalid(fmt::format(
        "key change {} in room {} waits for the room's answer: send the outbox first, then handle "
        "the absence",
        *waiting, room)));
  }
  NV_TRY_VOID(store::add_gap(store, room, missed_from, kept_from, now));

  std::vector<std::string> again;
  NV_TRY(auto changes,
         store::query_outbox_changes_between(conn, room, stored_place(missed_from), stored_place(kept_from)));
  // A room holds one key change at a time; every row is handled all the same.
  for (const auto& row : changes) {
    NV_TRY(auto newcomers, settle_own_change(store, room, row, kept_from));
    again.insert(again.end(), newcomers.begin(), newcomers.end());
  }

  // The end is exclusive here as well. Messages still without a place are left out, since a
  // comparison with NULL is not true in SQL; they stay queued.
  NV_TRY(auto messages,
         conn.query_all<std::string>(
             "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'message' AND accepted_seq >= "
             "?2 AND accepted_seq < ?3",
             {room, stored_place(missed_from), stored_place(kept_from)},
             [](const Row& r) { return r.text(0); }));
  for (const auto& local_id : messages) {
    NV_TRY(std::int64_t at, store::now_ms(store));
    NV_TRY_VOID(store::mark_outbox_failed(store, local_id, kTakenWhileAway, at));
  }

  NV_TRY_VOID(store::set_next_seq(store, room, kept_from));
  // Read after the changes above are merged. If the relay gave epoch 7 and the device's own change
  // just raised the group from 7 to 8, the two differ and the room is marked.
  NV_TRY(std::uint64_t epoch, rooms::room_group_epoch(store, room));
  NV_TRY(Bytes group_id, rooms::query_room_group_id(store, room));
  // A missing epoch never counts as a match, while a missing group id is simply not compared.
  const bool same =
      kept_from_epoch && *kept_from_epoch == epoch && (!kept_from_group || *kept_from_group == group_id);
  if (!same) NV_TRY_VOID(store::set_must_rejoin(store, room));
  NV_TRY_VOID(tx.commit());
  return again;
}

}  // namespace nolvane::core::outbox
