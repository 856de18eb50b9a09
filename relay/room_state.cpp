/*
 * Reads and changes what the database holds about a room: its row, its members, the people behind
 * them and the lists of identities set apart from it. Requests find their room through load_room
 * or require_member, and the second also picks the refusal for a non-member by combining the
 * removals list with the person's state. The functions that change membership touch several tables
 * that must agree, so they run inside a transaction the caller has begun. Adding an identity
 * clears it from the lists and marks its person present; taking one out leaves it to the caller to
 * say whether the person is gone.
 */
#include "relay/room_state.h"

#include <algorithm>

#include "base/json.h"
#include "relay/files.h"
#include "relay/ids.h"

namespace nolvane::relay {

namespace {

// The opening record and its identity are wanted only by a retried open, and
// the record is the longest text of the row.
std::optional<RoomRow> read_room(Db& db, std::string_view room, bool with_opening) {
  // The indexes in the reader follow the column order of both SELECT texts, which agree on columns
  // 0 to 9. Columns 10 and 11 exist only in the longer one, so they may be read only with the
  // opening.
  return must(db.query_optional<RoomRow>(
      with_opening ? "SELECT room, private, pair_a, pair_b, group_id, epoch, next_seq, first_kept, deleted, "
                     "last_at, open_record, open_identity FROM rooms WHERE room = ?1"
                   : "SELECT room, private, pair_a, pair_b, group_id, epoch, next_seq, first_kept, deleted, "
                     "last_at FROM rooms WHERE room = ?1",
      {room}, [with_opening](const sqlite::Row& r) -> expected<RoomRow, sqlite::Error> {
        RoomRow row;
        NV_TRY(row.room, r.text(0));
        NV_TRY(row.is_private, r.flag(1));
        NV_TRY(row.pair_a, r.text(2));
        NV_TRY(row.pair_b, r.text(3));
        NV_TRY(row.group_id, r.bytes(4));
        NV_TRY(std::int64_t epoch, r.integer(5));
        NV_TRY(std::int64_t next_seq, r.integer(6));
        NV_TRY(std::int64_t first_kept, r.integer(7));
        NV_TRY(row.deleted, r.flag(8));
        NV_TRY(row.last_at, r.integer(9));
        if (with_opening) {
          NV_TRY(row.open_record, r.text(10));
          NV_TRY(row.open_identity, r.text(11));
        }
        // SQLite integers are signed 64-bit, so the counters are cast back to unsigned here: a
        // stored -1 reads as 2^64-1.
        row.epoch = static_cast<std::uint64_t>(epoch);
        row.next_seq = static_cast<std::uint64_t>(next_seq);
        row.first_kept = static_cast<std::uint64_t>(first_kept);
        return row;
      }));
}

}  // namespace

// A deleted room is returned too, with its flag set, so callers test deleted themselves.
std::optional<RoomRow> load_room(Db& db, std::string_view room) { return read_room(db, room, true); }

bool is_member(Db& db, std::string_view room, std::string_view identity) {
  return exists(db, "SELECT 1 FROM members WHERE room = ?1 AND identity = ?2", {room, identity});
}

bool in_list(Db& db, std::string_view room, RoomList list, std::string_view identity) {
  return exists(db, "SELECT 1 FROM room_lists WHERE room = ?1 AND list = ?2 AND identity = ?3",
                {room, static_cast<int>(list), identity});
}

bool person_has_members(Db& db, std::string_view room, std::string_view person) {
  return exists(db, "SELECT 1 FROM members WHERE room = ?1 AND person = ?2", {room, person});
}

std::vector<std::string> list_of(Db& db, std::string_view room, RoomList list) {
  return texts(db, "SELECT identity FROM room_lists WHERE room = ?1 AND list = ?2 ORDER BY identity",
               {room, static_cast<int>(list)});
}

std::expected<RoomRow, Refusal> require_member(Relay& relay, std::string_view room,
                                               std::string_view identity) {
  auto row = read_room(relay.db(), room, false);
  if (!row) return std::unexpected(refuse(std::string(kNotMember)));
  // Tested before membership, because deleting a room leaves its member rows in place.
  if (row->deleted) return std::unexpected(refuse(std::string(kRoomDeleted)));
  const auto& members = relay.room_members(row->room);
  if (std::find(members.begin(), members.end(), identity) != members.end()) return std::move(*row);
  // An identity whose person left is no member; one taken out otherwise was removed.
  if (in_list(relay.db(), room, RoomList::kRemovals, identity) &&
      person_state(relay.db(), room, person_of(identity)) != PersonGone::kLeft) {
    return std::unexpected(refuse(std::string(kRemovedFromRoom)));
  }
  return std::unexpected(refuse(std::string(kNotMember)));
}

void add_member(Relay& relay, std::string_view room, std::string_view identity) {
  std::string person(person_of(identity));
  // A repeated add leaves this row alone but still carries out the two steps below.
  run(relay.db(), "INSERT OR IGNORE INTO members (room, identity, person) VALUES (?1, ?2, ?3)",
      {room, identity, person});
  // The 0 is PersonGone::kNo, so a person who had left or been removed counts as present again.
  run(relay.db(),
      "INSERT INTO room_people (room, person, gone) VALUES (?1, ?2, 0) "
      "ON CONFLICT(room, person) DO UPDATE SET gone = 0",
      {room, person});
  // No list is named, so the identity comes off removals, stranded and rejoins together.
  run(relay.db(), "DELETE FROM room_lists WHERE room = ?1 AND identity = ?2", {room, identity});
}

void remove_member_into_removals(Relay& relay, std::string_view room, std::string_view identity) {
  run(relay.db(), "DELETE FROM members WHERE room = ?1 AND identity = ?2", {room, identity});
  // Has to come before add_to_list below, or it would erase the new removals row.
  run(relay.db(), "DELETE FROM room_lists WHERE room = ?1 AND identity = ?2", {room, identity});
  // A Welcome it still holds would let it read the room on.
  run(relay.db(), "DELETE FROM welcomes WHERE room = ?1 AND to_identity = ?2", {room, identity});
  // Nor may a token it was given before read or write the room's files.
  end_transfer_tokens(relay, identity, room);
  add_to_list(relay, room, RoomList::kRemovals, identity);
}

void add_to_list(Relay& relay, std::string_view room, RoomList list, std::string_view identity) {
  // An identity already on the list keeps its first added time.
  run(relay.db(), "INSERT OR IGNORE INTO room_lists (room, list, identity, added) VALUES (?1, ?2, ?3, ?4)",
      {room, static_cast<int>(list), identity, relay.now()});
}

void mark_person_gone(Relay& relay, std::string_view room, std::string_view person, PersonGone why) {
  // Only updates the row that add_member made; for a person without one nothing happens.
  run(relay.db(), "UPDATE room_people SET gone = ?3 WHERE room = ?1 AND person = ?2",
      {room, person, static_cast<int>(why)});
}

std::optional<PersonGone> person_state(Db& db, std::string_view room, std::string_view person) {
  auto gone = must(
      db.query_optional<std::int64_t>("SELECT gone FROM room_people WHERE room = ?1 AND person = ?2",
                                      {room, person}, [](const sqlite::Row& r) { return r.integer(0); }));
  if (!gone) return std::nullopt;
  return static_cast<PersonGone>(*gone);
}

std::string removals_notice(std::string_view room) {
  return json::write(json::Object{{"t", "removals"}, {"room", room}});
}

}  // namespace nolvane::relay
