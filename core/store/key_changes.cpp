// Account-key changes of known people and the devices that wait on them.
#include "core/store/key_changes.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/queries.h"
#include "core/store/rooms.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {
namespace {

// The key-change select, one part per line as the queries are shown.
constexpr const char* kWaiting =
    "SELECT k.person, p.nickname, k.old_key, k.new_key, k.first_seen\n"
    "             FROM key_changes k LEFT JOIN person_keys p ON p.person = k.person\n"
    "             WHERE k.accepted_at IS NULL ORDER BY k.person";
// The join is a LEFT JOIN, but the test on p.account_key drops a change whose person has no pinned
// key, since NULL equals nothing. A change whose key was later replaced by another pinned key
// drops out the same way.
constexpr const char* kAccepted =
    "SELECT k.person, p.nickname, k.old_key, k.new_key, k.first_seen\n"
    "             FROM key_changes k LEFT JOIN person_keys p ON p.person = k.person\n"
    "             WHERE k.accepted_at IS NOT NULL AND k.taken_back_at IS NULL AND p.account_key = k.new_key\n"
    "             ORDER BY k.person";
// Finds a change that is still unfinished: either not accepted yet, or accepted without its
// take-back being closed. When several rows carry the same key, the lowest id wins.
constexpr const char* kChangeTo =
    "SELECT k.person, p.nickname, k.old_key, k.new_key, k.first_seen\n"
    "             FROM key_changes k LEFT JOIN person_keys p ON p.person = k.person\n"
    "             WHERE k.new_key = ?1 AND (k.accepted_at IS NULL OR k.taken_back_at IS NULL)\n"
    "             ORDER BY k.id LIMIT 1";

}  // namespace

// Reads by column position, so the three selects above must keep the same five columns in the same
// order. The code is not stored: it is computed from the person and the new key, and so has to
// come after both are read.
expected<KeyChange, StoreError> read_key_change_row(const Row& r) {
  KeyChange k;
  NV_TRY(k.person, r.text(0));
  NV_TRY(k.nickname, r.opt_text(1));
  NV_TRY(k.old_key, r.bytes(2));
  NV_TRY(k.new_key, r.bytes(3));
  NV_TRY(k.first_seen, r.integer(4));
  k.code = account_key_code(k.person, k.new_key);
  return k;
}

// Keeps at most one open change per person by looking for the open row first and then leaving,
// rewriting or inserting it. With B open for a person, a call with B changes nothing, while a call
// with C turns that same row into a change to C. The lookup and the write are separate statements,
// so a caller such as record_key_change wraps them in one transaction.
expected<void, StoreError> note_new_account_key(Store& store, std::string_view person, BytesView old_key,
                                                BytesView new_key, std::int64_t first_seen) {
  Connection& conn = store.connection();
  struct Open {
    std::int64_t id = 0;
    Bytes new_key;
  };
  NV_TRY(auto open, conn.query_optional<Open>(
                        "SELECT id, new_key FROM key_changes WHERE person = ?1 AND accepted_at IS NULL",
                        {person}, [](const Row& r) -> expected<Open, StoreError> {
                          Open o;
                          NV_TRY(o.id, r.integer(0));
                          NV_TRY(o.new_key, r.bytes(1));
                          return o;
                        }));
  // Seeing the same key again must not move first_seen or old_key, so the row keeps the values of
  // the first sighting.
  if (open && open->new_key == Bytes(new_key.begin(), new_key.end())) return {};
  if (open) {
    NV_TRY_VOID(
        conn.execute("UPDATE key_changes SET old_key = ?1, new_key = ?2, first_seen = ?3 WHERE id = ?4",
                     {old_key, new_key, first_seen, open->id}));
    // Its id is its row number, so the row stays where it is: a full backup
    // piece carries the other key.
    return mark_changed_in_place(store);
  }
  // This adds a row and alters none, so unlike the rewrite above it does not call
  // mark_changed_in_place.
  NV_TRY_VOID(
      conn.execute("INSERT INTO key_changes (person, old_key, new_key, first_seen) VALUES (?1, ?2, ?3, ?4)",
                   {person, old_key, new_key, first_seen}));
  return {};
}

// The change is written before the rooms are walked because note_take_back_room inserts nothing
// unless the person already has a change not taken back. Both happen in one transaction, so a
// change is not committed without its room notes.
expected<void, StoreError> record_key_change(Store& store, std::string_view person, BytesView old_key,
                                             BytesView new_key, std::int64_t first_seen) {
  NV_TRY(Transaction tx, Transaction::begin(store.connection()));
  NV_TRY_VOID(note_new_account_key(store, person, old_key, new_key, first_seen));
  NV_TRY(const std::vector<std::string> rooms, room_ids(store));
  // Members are matched by the person followed by a slash. For "ann" the prefix is "ann/", which
  // matches "ann/1" but not "anna/1"; without the slash, the rooms of anna would be noted as well.
  const std::string prefix = std::string(person) + "/";
  for (const std::string& room : rooms) {
    NV_TRY(const std::vector<std::string> members, room_members(store, room));
    const bool holds = std::any_of(members.begin(), members.end(),
                                   [&](const std::string& member) { return member.starts_with(prefix); });
    if (holds) NV_TRY_VOID(note_take_back_room(store, person, room));
  }
  return transaction_commit(tx);
}

// The condition sits inside the insert, so with no such change the SELECT yields no row and the
// call still succeeds. A change not accepted yet counts too, as its taken_back_at is also NULL.
// Noting the same room twice is ignored.
expected<void, StoreError> note_take_back_room(Store& store, std::string_view person, std::string_view room) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR IGNORE INTO take_back_rooms (person, room) SELECT ?1, ?2\n"
      "             WHERE EXISTS (SELECT 1 FROM key_changes WHERE person = ?1 AND taken_back_at IS NULL)",
      {person, room}));
  return {};
}

expected<std::vector<std::string>, StoreError> take_back_rooms(const Store& store, std::string_view person) {
  return store.connection().query_all<std::string>(
      "SELECT room FROM take_back_rooms WHERE person = ?1 ORDER BY room", {person},
      [](const Row& r) { return r.text(0); });
}

// Writes a row that is accepted from the start, using `at` for both first_seen and accepted_at.
// With at = 500 and taken_back set, taken_back_at is 500 too and the change is closed at once;
// otherwise it stays NULL and the take-back is still to do. Neither the pinned key nor an open
// change of the person is touched.
expected<void, StoreError> add_accepted_key_change(Store& store, std::string_view person, BytesView old_key,
                                                   BytesView new_key, std::int64_t at, bool taken_back) {
  NV_TRY(bool known, query_key_change_accepted(store.connection(), person, new_key));
  if (known) return {};
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO key_changes (person, old_key, new_key, first_seen, accepted_at, taken_back_at) "
      "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
      {person, old_key, new_key, at, taken_back ? std::optional<std::int64_t>(at) : std::nullopt}));
  return {};
}

// Checks the given key against the open change first and writes only after that, so the early
// returns above the updates leave nothing changed. The pin, the accepted mark and the removal of
// waiting devices then commit together.
expected<void, StoreError> accept_key_change(Store& store, std::string_view person, BytesView new_key,
                                             std::int64_t at) {
  Connection& conn = store.connection();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  // The nickname serves only the refusal texts; a person without one is shown by their id.
  NV_TRY(auto nickname, person_nickname(store, person));
  const std::string label = nickname ? *nickname : std::string(person);
  NV_TRY(auto waiting, conn.query_optional<Bytes>(
                           "SELECT new_key FROM key_changes WHERE person = ?1 AND accepted_at IS NULL",
                           {person}, [](const Row& r) { return r.bytes(0); }));
  const Bytes given(new_key.begin(), new_key.end());
  if (!waiting) {
    // Accepting twice is harmless while the accepted key is still pinned.
    NV_TRY(bool accepted, query_key_change_accepted(conn, person, new_key));
    // Having been accepted once is not enough. If B was accepted and then C, the pin holds C, so
    // accepting B again is refused instead of reported as done.
    NV_TRY(auto pinned, person_account_key(store, person));
    if (accepted && pinned && *pinned == given) return {};
    return unexpected(StoreError::refused(fmt::format("no key change is waiting for {}", label)));
  }
  // note_new_account_key may have rewritten the open row since the caller read it. Without this
  // test a key whose code nobody compared could be pinned.
  if (*waiting != given) {
    return unexpected(
        StoreError::refused(fmt::format("{}'s key changed again; compare the new code", label)));
  }
  // Replaces an existing pin and restarts its first_seen at the time of acceptance. It never
  // creates a pin, so zero changed rows means the person has none, and the call stops before the
  // change is marked accepted.
  NV_TRY(std::int64_t pinned_rows,
         conn.execute("UPDATE person_keys SET account_key = ?1, first_seen = ?2 WHERE person = ?3",
                      {new_key, at, person}));
  if (pinned_rows == 0) {
    return unexpected(StoreError::invalid(
        fmt::format("no account key for {} is pinned; the accepted key cannot replace it", person)));
  }
  // Naming only the person is enough, because the open change was just found to hold the given
  // key.
  NV_TRY_VOID(conn.execute(
      "UPDATE key_changes SET accepted_at = ?1 WHERE person = ?2 AND accepted_at IS NULL", {at, person}));
  NV_TRY_VOID(conn.execute("DELETE FROM unaccepted_devices WHERE person = ?1", {person}));
  // Rows changed in place and rows gone: only a full backup piece carries them.
  NV_TRY_VOID(mark_changed_in_place(store));
  return transaction_commit(tx);
}

// Works on an accepted change only; one still open is left alone. Finding nothing to close is no
// error, and the room notes are still cleared if no unfinished change needs them.
expected<void, StoreError> take_back_key_change(Store& store, std::string_view person, BytesView new_key,
                                                std::int64_t at) {
  NV_TRY(Transaction tx, Transaction::begin(store.connection()));
  // The row count tells a first close from a repeat: a second call finds taken_back_at already
  // set, closes zero rows and so asks for no full backup piece.
  NV_TRY(std::int64_t closed,
         store.connection().execute("UPDATE key_changes SET taken_back_at = ?1\n"
                                    "             WHERE person = ?2 AND new_key = ?3 AND accepted_at IS NOT "
                                    "NULL AND taken_back_at IS NULL",
                                    {at, person, new_key}));
  // Closed in place: only a full backup piece stops a restore from doing the take-back again.
  if (closed > 0) NV_TRY_VOID(mark_changed_in_place(store));
  // A change still open (recorded after this one was accepted) keeps the notes.
  NV_TRY_VOID(store.connection().execute(
      "DELETE FROM take_back_rooms WHERE person = ?1\n"
      "             AND NOT EXISTS (SELECT 1 FROM key_changes WHERE person = ?1 AND taken_back_at IS NULL)",
      {person}));
  return transaction_commit(tx);
}

// A person without a row in person_keys is still listed, only without a nickname.
expected<std::vector<KeyChange>, StoreError> unaccepted_key_changes(const Store& store) {
  return store.connection().query_all<KeyChange>(kWaiting, {}, read_key_change_row);
}

// A change leaves this list once take_back_key_change closes it or another key is pinned for the
// person.
expected<std::vector<KeyChange>, StoreError> accepted_key_changes(const Store& store) {
  return store.connection().query_all<KeyChange>(kAccepted, {}, read_key_change_row);
}

expected<std::optional<KeyChange>, StoreError> key_change_to(const Store& store, BytesView new_key) {
  return store.connection().query_optional<KeyChange>(kChangeTo, {new_key}, read_key_change_row);
}

expected<std::vector<UnacceptedDeviceRow>, StoreError> unaccepted_devices(const Store& store) {
  return store.connection().query_all<UnacceptedDeviceRow>(
      "SELECT identity, person FROM unaccepted_devices ORDER BY identity", {}, read_unaccepted_device_row);
}

// One row per identity: noting a device again overwrites its person and key. accept_key_change
// later deletes these rows by person.
expected<void, StoreError> note_unaccepted_device(Store& store, std::string_view identity,
                                                  std::string_view person, BytesView account_key) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO unaccepted_devices (identity, person, account_key) VALUES (?1, ?2, ?3) "
      "ON CONFLICT(identity) DO UPDATE SET person = excluded.person, account_key = excluded.account_key",
      {identity, person, account_key}));
  return {};
}

// The table is used as a single row with id 1, which set_key_reset_checked_at creates or
// overwrites.
expected<std::int64_t, StoreError> key_reset_checked_at(const Store& store) {
  NV_TRY(auto at,
         store.connection().query_optional<std::int64_t>("SELECT at FROM key_reset_check WHERE id = 1", {},
                                                         [](const Row& r) { return r.integer(0); }));
  return at.value_or(0);
}

expected<void, StoreError> set_key_reset_checked_at(Store& store, std::int64_t at) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO key_reset_check (id, at) VALUES (1, ?1) ON CONFLICT(id) DO UPDATE SET at = excluded.at",
      {at}));
  return {};
}

// The query selects a constant, so whether a row came back is the whole answer.
expected<bool, StoreError> has_pending_change(const Store& store, std::string_view room) {
  NV_TRY(auto row, store.connection().query_optional<std::int64_t>(
                       "SELECT 1 FROM outbox WHERE room = ?1 AND kind = 'change'", {room},
                       [](const Row& r) { return r.integer(0); }));
  return row.has_value();
}

// Sorted by local_id, which need not be the order in which the changes were queued.
expected<std::vector<std::string>, StoreError> pending_change_ids(const Store& store, std::string_view room) {
  return store.connection().query_all<std::string>(
      "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'change' ORDER BY local_id", {room},
      [](const Row& r) { return r.text(0); });
}

}  // namespace nolvane::core::store
