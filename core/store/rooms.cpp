// Rooms in the store: listing, marks, private-chat starts and membership
// answered from the room's MLS group.
#include "core/store/rooms.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "base/encoding.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/repairs.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "core/store/sync_position.h"
#include "core/store/welcomes.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

// Accepted rows wait only for reading to reach them; changes are handed
// back by a later rejoin.
#define NV_WAITING_MESSAGES                                                                        \
  "SELECT local_id FROM outbox WHERE kind = 'message' AND accepted_seq IS NULL AND failed_reason " \
  "IS NULL"

// Stops at the first message that can't be marked. The count is simply the size of the list, which
// holds because any failure has already returned its error by then.
expected<std::size_t, StoreError> fail_messages(Store& store, const std::vector<std::string>& waiting,
                                                std::string_view reason, std::int64_t at) {
  for (const std::string& local_id : waiting) NV_TRY_VOID(mark_outbox_failed(store, local_id, reason, at));
  return waiting.size();
}

// The whole list is read before the first mark is written, so the query isn't being stepped while
// its own outbox rows change. NV_WAITING_MESSAGES ends inside its WHERE clause, which is why the
// room condition can be joined on as plain text.
expected<void, StoreError> fail_waiting_messages(Store& store, std::string_view room, std::string_view reason,
                                                 std::int64_t at) {
  NV_TRY(std::vector<std::string> waiting,
         store.connection().query_all<std::string>(NV_WAITING_MESSAGES " AND room = ?1 ORDER BY rowid",
                                                   {room}, [](const Row& r) { return r.text(0); }));
  NV_TRY_VOID(fail_messages(store, waiting, reason, at));
  return {};
}

// The statement has to select an integer first, as SELECT 1 does; its value is ignored and only
// the presence of a row counts.
expected<bool, StoreError> row_exists(Connection& conn, std::string_view sql, Params params) {
  NV_TRY(auto row, conn.query_optional<std::int64_t>(sql, params, [](const Row& r) { return r.integer(0); }));
  return row.has_value();
}

Bytes id_bytes(std::string_view room) { return to_bytes(room); }

// The MLS port's view of a room's group: under its room_groups id, or the room id's bytes.
expected<std::optional<MlsGroupView>, StoreError> load_room_group_view(Connection& conn, MlsPort& mls,
                                                                       std::string_view room) {
  NV_TRY(auto group_id, conn.query_optional<Bytes>("SELECT group_id FROM room_groups WHERE room = ?1", {room},
                                                   [](const Row& r) { return r.bytes(0); }));
  auto group = mls.load_group(group_id ? *group_id : id_bytes(room));
  // An error of the port fails the call, while a group that is not stored comes back as an empty
  // optional, so each caller decides what absence means.
  if (!group) return unexpected(StoreError::from_mls("load room", group.error()));
  return std::move(*group);
}

}  // namespace

// Rowid order, not id order; callers that need sorted ids sort them themselves.
expected<std::vector<std::string>, StoreError> room_ids(const Store& store) {
  return store.connection().query_all<std::string>("SELECT id FROM rooms ORDER BY rowid", {},
                                                   [](const Row& r) { return r.text(0); });
}

expected<std::map<std::string, std::string, std::less<>>, StoreError> room_names(
    const Store& store, const std::vector<std::string>& rooms) {
  std::map<std::string, std::string, std::less<>> out;
  // The ids travel as one JSON array in a single bound parameter, so the statement text stays the
  // same for one room or a thousand. A room without a name has no entry in the map.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT room, name FROM room_names WHERE room IN (SELECT value FROM json_each(?1))",
      {json_text_list(rooms)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string room, r.text(0));
        NV_TRY(std::string name, r.text(1));
        out.insert_or_assign(std::move(room), std::move(name));
        return true;
      }));
  return out;
}

expected<std::optional<std::string>, StoreError> room_name(const Store& store, std::string_view room) {
  return store.connection().query_optional<std::string>("SELECT name FROM room_names WHERE room = ?1", {room},
                                                        [](const Row& r) { return r.text(0); });
}

expected<bool, StoreError> room_confirmed(const Store& store, std::string_view room) {
  // A private chat needs no confirmation.
  NV_TRY(auto roles, room_roles(store, room));
  if (roles && roles->is_private()) return true;
  NV_TRY(auto confirmed, store.connection().query_optional<bool>(
                             "SELECT confirmed FROM room_trust WHERE room = ?1", {room}, read_flag));
  // No room_trust row counts as confirmed; only a stored 0 makes this false.
  return confirmed.value_or(true);
}

expected<void, StoreError> confirm_own_room(Store& store, std::string_view room) {
  // Two layers of optional: the outer one is empty when no unconfirmed row exists, the inner one
  // when added_by is NULL. Either way there is nothing to confirm, and a second call after a
  // success ends here too.
  NV_TRY(auto added_by, store.connection().query_optional<std::optional<std::string>>(
                            "SELECT added_by FROM room_trust WHERE room = ?1 AND confirmed = 0", {room},
                            [](const Row& r) { return r.opt_text(0); }));
  if (!added_by || !*added_by) return {};
  NV_TRY(auto own, own_identity(store));
  // The comparison is by person, not by full identity, so any device of the same person passes.
  if (!own || proto::person_of(own->identity) != **added_by) return {};
  NV_TRY(auto roles, room_roles(store, room));
  // The owner must be that same person. Without stored roles ownership can't be shown, and a
  // private chat already reads as confirmed, so both leave the row as it is.
  if (!roles || roles->is_private() || roles->owner != **added_by) return {};
  NV_TRY_VOID(store.connection().execute("UPDATE room_trust SET confirmed = 1 WHERE room = ?1", {room}));
  return {};
}

expected<bool, StoreError> is_room_deleted(const Store& store, std::string_view room) {
  return row_exists(store.connection(), "SELECT 1 FROM deleted_rooms WHERE room = ?1", {room});
}

expected<bool, StoreError> has_left_room(const Store& store, std::string_view room) {
  return row_exists(store.connection(), "SELECT 1 FROM left_rooms WHERE room = ?1", {room});
}

std::optional<std::string> RoomState::gone_reason() const {
  // Deletion is tested first: a room with both marks gives kRoomDeletedReason.
  if (deleted) return std::string(kRoomDeletedReason);
  if (left) return std::string(kRoomLeftReason);
  return std::nullopt;
}

expected<RoomState, StoreError> room_state(const Store& store, std::string_view room) {
  RoomState state;
  NV_TRY(state.listed, row_exists(store.connection(), "SELECT 1 FROM rooms WHERE id = ?1", {room}));
  NV_TRY(state.deleted, is_room_deleted(store, room));
  NV_TRY(state.left, has_left_room(store, room));
  // A room that is not listed, or is gone, may have no read position left:
  // it has nothing to rejoin then. A listed room without one fails.
  NV_TRY(const bool positioned,
         row_exists(store.connection(), "SELECT 1 FROM room_sync WHERE room = ?1", {room}));
  if (positioned || (state.listed && !state.gone())) {
    NV_TRY(state.must_rejoin, must_rejoin(store, room));
  }
  // Read whether or not the room is listed or gone, unlike must_rejoin, which stays false when the
  // condition above skips it.
  NV_TRY(auto repair, waiting_repair(store, room));
  state.repair_waiting = repair.has_value();
  return state;
}

expected<void, StoreError> mark_room_deleted(Store& store, std::string_view room, std::int64_t at) {
  // The savepoint makes the mark, the dropped private start and the failed messages one step, and
  // it can nest in a transaction the caller already holds. An error on the way returns before the
  // commit.
  NV_TRY(Savepoint step, Savepoint::begin(store.connection(), "mark_room_deleted"));
  // A repeated call keeps the time of the first mark, but still goes on to fail messages queued
  // since then.
  NV_TRY_VOID(store.connection().execute("INSERT OR IGNORE INTO deleted_rooms (room, at) VALUES (?1, ?2)",
                                         {room, at}));
  NV_TRY_VOID(store.connection().execute("DELETE FROM private_starts WHERE room = ?1", {room}));
  NV_TRY_VOID(fail_waiting_messages(store, room, kRoomDeletedReason, at));
  return step.commit();
}

// Works across all rooms, whether or not they are marked gone, and gives every message the same
// reason and time. Accepted messages and changes are left alone by the filter of
// NV_WAITING_MESSAGES.
expected<std::size_t, StoreError> fail_every_waiting_message(Store& store, std::string_view reason,
                                                             std::int64_t at) {
  NV_TRY(Savepoint step, Savepoint::begin(store.connection(), "fail_every_waiting_message"));
  NV_TRY(std::vector<std::string> waiting,
         store.connection().query_all<std::string>(NV_WAITING_MESSAGES " ORDER BY rowid", {},
                                                   [](const Row& r) { return r.text(0); }));
  NV_TRY(std::size_t failed, fail_messages(store, waiting, reason, at));
  NV_TRY_VOID(step.commit());
  return failed;
}

// Same steps as mark_room_deleted with the other table and reason. This mark can be lifted again
// by unmark_room_left.
expected<void, StoreError> mark_room_left(Store& store, std::string_view room, std::int64_t at) {
  NV_TRY(Savepoint step, Savepoint::begin(store.connection(), "mark_room_left"));
  NV_TRY_VOID(
      store.connection().execute("INSERT OR IGNORE INTO left_rooms (room, at) VALUES (?1, ?2)", {room, at}));
  NV_TRY_VOID(store.connection().execute("DELETE FROM private_starts WHERE room = ?1", {room}));
  NV_TRY_VOID(fail_waiting_messages(store, room, kRoomLeftReason, at));
  return step.commit();
}

// Lifts only the mark. Messages that mark_room_left failed stay failed, and the private_starts row
// it deleted does not come back.
expected<void, StoreError> unmark_room_left(Store& store, std::string_view room) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM left_rooms WHERE room = ?1", {room}));
  return {};
}

// Replaces the whole set rather than adding to it, so an empty list clears the room's removals. An
// identity given twice is stored once. No savepoint is opened here: the delete and the inserts are
// one unit only inside the caller's transaction.
expected<void, StoreError> set_room_removals(Store& store, std::string_view room,
                                             const std::vector<std::string>& identities) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM room_removals WHERE room = ?1", {room}));
  for (const auto& identity : identities) {
    NV_TRY_VOID(store.connection().execute(
        "INSERT OR IGNORE INTO room_removals (room, identity) VALUES (?1, ?2)", {room, identity}));
  }
  return {};
}

expected<bool, StoreError> is_removed_from_room(const Store& store, std::string_view room,
                                                std::string_view identity) {
  return row_exists(store.connection(), "SELECT 1 FROM room_removals WHERE room = ?1 AND identity = ?2",
                    {room, identity});
}

expected<void, StoreError> drop_unopened_room(Store& store, std::string_view room) {
  Connection& conn = store.connection();
  // SQLite does not nest BEGIN, so this must not be called while a transaction is open on the
  // connection.
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto next_seq, conn.query_optional<std::int64_t>("SELECT next_seq FROM room_sync WHERE room = ?1",
                                                          {room}, [](const Row& r) { return r.integer(0); }));
  auto count_of = [&](std::string_view sql) {
    return conn.query_one<std::int64_t>(sql, {room}, [](const Row& r) { return r.integer(0); });
  };
  NV_TRY(std::int64_t messages, count_of("SELECT count(*) FROM messages WHERE room = ?1"));
  NV_TRY(std::int64_t outbox, count_of("SELECT count(*) FROM outbox WHERE room = ?1"));
  // All four conditions must hold, and a missing read position refuses just as a moved one does.
  // With next_seq 0, no messages and a single outbox row, even a failed one, the room is kept.
  if (!next_seq || *next_seq != 0 || messages != 0 || outbox != 0) {
    return unexpected(
        StoreError::refused(fmt::format("room {} holds history; only an unopened start is forgotten", room)));
  }
  // The group is looked up by the room id's bytes without asking room_groups, because a room made
  // on this device has no row there.
  const Bytes group_id = id_bytes(room);
  auto group = store.mls().load_group(group_id);
  if (!group) return unexpected(StoreError::from_mls("load room", group.error()));
  // Here a group that is not stored is an error, where room_members would give an empty list: a
  // room started on this device should have one.
  if (!*group) {
    return unexpected(StoreError::corrupt(
        fmt::format("the room's MLS group {} is not in this store", hex_encode(group_id))));
  }
  if (auto dropped = store.mls().delete_group(group_id); !dropped) {
    return unexpected(StoreError::from_mls("drop the unopened room", dropped.error()));
  }
  // The rooms row goes last, since room_sync and room_trust reference its id.
  for (const char* sql :
       {"DELETE FROM private_starts WHERE room = ?1", "DELETE FROM room_roles WHERE room = ?1",
        "DELETE FROM room_sync WHERE room = ?1", "DELETE FROM room_names WHERE room = ?1",
        "DELETE FROM room_trust WHERE room = ?1", "DELETE FROM rooms WHERE id = ?1"}) {
    NV_TRY_VOID(conn.execute(sql, {room}));
  }
  return transaction_commit(tx);
}

expected<std::vector<std::string>, StoreError> room_members(const Store& store, std::string_view room) {
  NV_TRY(auto ids, room_ids(store));
  // The listing is checked before the group, so a group still stored for an unlisted room gives no
  // members.
  if (std::find(ids.begin(), ids.end(), room) == ids.end()) return std::vector<std::string>{};
  NV_TRY(auto group, load_room_group_view(store.connection(), store.mls(), room));
  if (!group) return std::vector<std::string>{};
  std::vector<std::string> members = std::move(group->members);
  // Sorted, so the answer does not depend on the order of the leaves in the group.
  std::sort(members.begin(), members.end());
  return members;
}

// Compares the full identity string; another device of the same person does not match.
expected<bool, StoreError> is_room_member(const Store& store, std::string_view room,
                                          std::string_view identity) {
  NV_TRY(auto members, room_members(store, room));
  return std::find(members.begin(), members.end(), identity) != members.end();
}

expected<bool, StoreError> holds_room_leaf(const Store& store, std::string_view room,
                                           std::string_view identity) {
  return is_room_member(store, room, identity);
}

// Groups the agent identities among the members by person and agent: two identities of one agent
// give one RoomAgent holding both, in sorted order because room_members sorts.
expected<std::vector<RoomAgent>, StoreError> room_agents(const Store& store, std::string_view room) {
  NV_TRY(auto members, room_members(store, room));
  std::vector<RoomAgent> agents;
  for (const auto& identity : members) {
    auto parsed = proto::parse_identity(identity);
    // Members that are not agents, and identities that don't parse, are passed over without
    // failing the call.
    if (!parsed || !parsed->agent()) continue;
    const auto& a = *parsed->agent();
    auto it = std::find_if(agents.begin(), agents.end(),
                           [&](const RoomAgent& e) { return e.person == a.person && e.agent == a.agent; });
    if (it == agents.end()) {
      agents.push_back(RoomAgent{a.person, a.agent, {identity}});
    } else {
      it->identities.push_back(identity);
    }
  }
  // Entries were added in order of their first identity string, so they are sorted here by person,
  // then agent.
  std::sort(agents.begin(), agents.end(), [](const RoomAgent& x, const RoomAgent& y) {
    return std::tie(x.person, x.agent) < std::tie(y.person, y.agent);
  });
  return agents;
}

// True means that no rejoin is needed: the group is stored, is active and is not flagged. The
// rooms table is not consulted.
expected<bool, StoreError> rejoin_state(const Store& store, std::string_view room) {
  NV_TRY(auto group, load_room_group_view(store.connection(), store.mls(), room));
  if (!group || !group->active) return false;
  NV_TRY(auto must_rejoin, store.connection().query_optional<bool>(
                               "SELECT must_rejoin FROM room_sync WHERE room = ?1", {room}, read_flag));
  // A room without a read position counts as not flagged.
  return !must_rejoin.value_or(false);
}

}  // namespace nolvane::core::store
