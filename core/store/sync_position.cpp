// A room's reading position, its unreadable places, own places and gaps.
#include "core/store/sync_position.h"

#include <fmt/format.h>

#include "core/store/db.h"
#include "core/store/store.h"

namespace nolvane::core::store {
namespace {

// Turns places into rows and back: stored_place casts each one on the way in and place_of undoes
// it on the way out, so 2^64 - 1 is held as -1 and comes back unchanged. The statements therefore
// sort and compare places as signed numbers. Each function runs a single statement on the store's
// connection, except close_gap_range, which reads and rewrites several rows in a transaction of
// its own and so, unless its range is empty, cannot run inside a caller's.
std::uint64_t place_of(std::int64_t value) { return static_cast<std::uint64_t>(value); }

expected<std::int64_t, StoreError> read_integer(const Row& r) { return r.integer(0); }

}  // namespace

expected<bool, StoreError> must_rejoin(const Store& store, std::string_view room) {
  // A failed query returns from here with the connection's error; an empty optional means only
  // that the room has no row.
  NV_TRY(auto value, store.connection().query_optional<std::int64_t>(
                         "SELECT must_rejoin FROM room_sync WHERE room = ?1", {room}, read_integer));
  if (!value) return unexpected(StoreError::invalid(fmt::format("no read position for room {}", room)));
  return *value != 0;
}

expected<std::uint64_t, StoreError> next_seq(const Store& store, std::string_view room) {
  // The same statement as query_room_next_seq, read as optional so that a
  // missing row gets its own text rather than the connection's no-row one.
  NV_TRY(auto value, store.connection().query_optional<std::int64_t>(
                         "SELECT next_seq FROM room_sync WHERE room = ?1", {room}, read_integer));
  // Only a missing row fails: a stored 0 is a position like any other.
  if (!value) {
    return unexpected(StoreError::invalid(
        fmt::format("no read position for room {}: a room gets one when it is created or joined", room)));
  }
  return place_of(*value);
}

expected<void, StoreError> set_next_seq(Store& store, std::string_view room, std::uint64_t next) {
  // The conflict branch sets next_seq alone, so a rejoin mark already on the row outlives the
  // move. INSERT OR REPLACE would make the row anew and lose it.
  NV_TRY_VOID(
      store.connection().execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, ?2) "
                                 "ON CONFLICT(room) DO UPDATE SET next_seq = excluded.next_seq",
                                 {room, stored_place(next)}));
  return {};
}

expected<void, StoreError> set_must_rejoin(Store& store, std::string_view room) {
  // Unlike set_next_seq this makes no row: for a room without one the UPDATE matches nothing.
  NV_TRY_VOID(store.connection().execute("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", {room}));
  return {};
}

expected<std::vector<UnreadableEntry>, StoreError> unreadable_entries(const Store& store,
                                                                      std::string_view room) {
  return store.connection().query_all<UnreadableEntry>(
      "SELECT seq, reason, at FROM unreadable WHERE room = ?1 ORDER BY seq", {room},
      [](const Row& r) -> expected<UnreadableEntry, StoreError> {
        UnreadableEntry entry;
        NV_TRY(std::int64_t seq, r.integer(0));
        entry.seq = place_of(seq);
        NV_TRY(entry.reason, r.text(1));
        NV_TRY(entry.at, r.integer(2));
        return entry;
      });
}

expected<void, StoreError> put_unreadable(Store& store, std::string_view room, std::uint64_t seq,
                                          std::string_view reason, std::int64_t at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES (?1, ?2, ?3, ?4)",
      {room, stored_place(seq), reason, at}));
  return {};
}

expected<bool, StoreError> is_own_entry(const Store& store, std::string_view room, std::uint64_t seq) {
  // The row's presence is the answer; the selected 1 is never looked at.
  NV_TRY(auto row, store.connection().query_optional<std::int64_t>(
                       "SELECT 1 FROM own_entries WHERE room = ?1 AND seq = ?2", {room, stored_place(seq)},
                       read_integer));
  return row.has_value();
}

expected<void, StoreError> add_own_entry(Store& store, std::string_view room, std::uint64_t seq,
                                         std::optional<std::string_view> post) {
  // The first insert of a place wins: listed once without a post, it keeps none even if a later
  // call brings one.
  NV_TRY_VOID(
      store.connection().execute("INSERT OR IGNORE INTO own_entries (room, seq, post) VALUES (?1, ?2, ?3)",
                                 {room, stored_place(seq), post}));
  return {};
}

expected<std::optional<std::string>, StoreError> own_entry_post(const Store& store, std::string_view room,
                                                                std::uint64_t seq) {
  // Two layers of optional: the outer one tells whether the place is listed, the inner one whether
  // its post is NULL. Both cases end as none, so a caller that must tell them apart asks
  // is_own_entry.
  NV_TRY(auto row, store.connection().query_optional<std::optional<std::string>>(
                       "SELECT post FROM own_entries WHERE room = ?1 AND seq = ?2", {room, stored_place(seq)},
                       [](const Row& r) { return r.opt_text(0); }));
  if (!row) return std::optional<std::string>();
  return std::move(*row);
}

expected<void, StoreError> add_gap(Store& store, std::string_view room, std::uint64_t from, std::uint64_t to,
                                   std::int64_t noticed_at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, ?3, ?4)",
      {room, stored_place(from), stored_place(to), noticed_at}));
  return {};
}

expected<std::vector<Gap>, StoreError> room_gaps(const Store& store, std::string_view room) {
  // Gaps with the same first place, such as [2, 5) and [2, 10), come in no fixed order between
  // them.
  return store.connection().query_all<Gap>(
      "SELECT from_seq, to_seq FROM gaps WHERE room = ?1 ORDER BY from_seq", {room},
      [](const Row& r) -> expected<Gap, StoreError> {
        NV_TRY(std::int64_t from, r.integer(0));
        NV_TRY(std::int64_t to, r.integer(1));
        return Gap{place_of(from), place_of(to)};
      });
}

expected<void, StoreError> close_gap_range(Store& store, std::string_view room, std::uint64_t from,
                                           std::uint64_t to) {
  const std::int64_t cut_from = stored_place(from);
  const std::int64_t cut_to = stored_place(to);
  // Tested on the stored values, as the query below compares them, and before the transaction
  // begins, so an empty range also succeeds inside a caller's transaction.
  if (cut_from >= cut_to) return {};
  Connection& conn = store.connection();
  // An error further down returns before the commit, so a gap is not left deleted without its
  // remainders.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  struct Row3 {
    std::int64_t from, to, noticed_at;
  };
  // Every overlapping gap is read before any is changed: the inserts below
  // would otherwise be met again by the same walk.
  NV_TRY(
      auto overlapping,
      conn.query_all<Row3>(
          "SELECT from_seq, to_seq, noticed_at FROM gaps WHERE room = ?1 AND to_seq > ?2 AND from_seq < ?3",
          {room, cut_from, cut_to}, [](const Row& r) -> expected<Row3, StoreError> {
            Row3 gap{};
            NV_TRY(gap.from, r.integer(0));
            NV_TRY(gap.to, r.integer(1));
            NV_TRY(gap.noticed_at, r.integer(2));
            return gap;
          }));
  for (const Row3& gap : overlapping) {
    // Removes every row with these bounds. For [2, 10) standing twice, the first pass deletes both
    // and the second none, yet each pass inserts its own remainder, so the count holds. Remainders
    // only touch the cut, so no later pass deletes them.
    NV_TRY_VOID(conn.execute("DELETE FROM gaps WHERE room = ?1 AND from_seq = ?2 AND to_seq = ?3",
                             {room, gap.from, gap.to}));
    // Cutting [5, 8) out of [2, 10) leaves [2, 5) here and [8, 10) below. A gap that starts at the
    // cut leaves nothing on this side, so no empty range is stored.
    if (gap.from < cut_from) {
      NV_TRY_VOID(
          conn.execute("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, ?3, ?4)",
                       {room, gap.from, cut_from, gap.noticed_at}));
    }
    if (gap.to > cut_to) {
      NV_TRY_VOID(
          conn.execute("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, ?3, ?4)",
                       {room, cut_to, gap.to, gap.noticed_at}));
    }
  }
  return tx.commit();
}

}  // namespace nolvane::core::store
