/*
 * Joins a room from a Welcome inside one transaction that is committed at the very end, so an
 * early return leaves both the room rows and the MLS tables as they were. A known room's old group
 * is first checked and deleted, with a snapshot kept for later. The Welcome is then joined, and
 * the resulting group is tested against the adding key change, the members' vouches and the old
 * epoch. Once these hold, the outbox, gap, sync, group, trust and generation rows are brought in
 * line with the new group.
 */
#include "core/rooms/welcome_join.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/json.h"
#include "base/unicode.h"
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/queries.h"
#include "core/store/rooms.h"
#include "core/store/welcomes.h"
#include "mls/group_store.h"
#include "mls/join.h"
#include "mls/messages.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {
namespace {

using store::Connection;
using store::Row;
using store::Transaction;

// Stored as the failure reason of own posts whose accepted place falls in the gap a rejoin leaves.
constexpr const char* kPassedOverPost =
    "the room took it while this device was away, but this device never read its place; send it again or "
    "discard it";

// The names come in leaf order, and bytes that are not valid UTF-8 are replaced, not refused.
std::vector<std::string> identities_of(const mls::GroupState& state) {
  std::vector<std::string> out;
  for (const auto leaf : state.members()) out.push_back(utf8_lossy(BytesView(state.identity_of(leaf))));
  return out;
}

// Snapshot taken before the old state is deleted; the epoch check and the newcomer fallback still
// need it afterwards.
struct OldGroup {
  Bytes group_id;
  std::uint64_t epoch = 0;
  bool active = true;
  std::vector<std::string> members;
};

// What the adding key change shows without the epoch's keys.
struct AddingChange {
  Bytes group_id;
  std::optional<mls::CommitFacts> facts;  // only for a PublicMessage
};

expected<AddingChange, StoreError> read_adding_change(BytesView bytes) {
  constexpr std::string_view kStep = "the adding key change";
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  if (!message) return unexpected(mls_failure(kStep, message.error()));
  // A PrivateMessage shows its group id but not its commit, so the facts stay empty. The join then
  // gets past the group id check and is refused at the confirmation tag check.
  if (const auto* priv = std::get_if<mls::PrivateMessage>(&message->message))
    return AddingChange{priv->group_id, {}};
  if (!std::holds_alternative<mls::PublicMessage>(message->message)) {
    return unexpected(StoreError::invalid(fmt::format("{}: not a PublicMessage or PrivateMessage", kStep)));
  }
  auto facts = mls::read_commit_facts(bytes);
  if (!facts) return unexpected(mls_failure(kStep, facts.error()));
  // Copied out first, because the facts are moved from in the return.
  Bytes group_id = facts->group_id;
  return AddingChange{std::move(group_id), std::move(*facts)};
}

}  // namespace

expected<std::vector<std::string>, StoreError> join_room_from_welcome(
    Store& store, std::string_view room, std::string_view name, BytesView welcome, std::int64_t next_seq,
    BytesView adding_change, const SeenPairCheck& check_seen_pair) {
  Connection& conn = store.connection();
  mls::Storage& storage = store.mls().storage();
  NV_TRY(Transaction tx, Transaction::begin(conn));
  NV_TRY(auto known_row, conn.query_optional<std::int64_t>("SELECT 1 FROM rooms WHERE id = ?1", {room},
                                                           [](const Row& r) { return r.integer(0); }));
  const bool known = known_row.has_value();

  std::optional<OldGroup> old;
  if (known) {
    NV_TRY(auto stored_id, conn.query_optional<Bytes>("SELECT group_id FROM room_groups WHERE room = ?1",
                                                      {room}, [](const Row& r) { return r.bytes(0); }));
    // A room without a room_groups row uses its own id as group id: room "pc" is looked up under
    // the bytes of "pc".
    const Bytes group_id = stored_id ? *stored_id : to_bytes(room);
    auto state = mls::load_group(storage, group_id);
    if (!state) return unexpected(mls_failure("load room", state.error()));
    if (*state) {
      // Any one of three things allows a rejoin: must_rejoin is set, the old group is inactive, or
      // the room was left. A missing room_sync row counts as must_rejoin not set.
      NV_TRY(auto must, conn.query_optional<bool>("SELECT must_rejoin FROM room_sync WHERE room = ?1", {room},
                                                  [](const Row& r) { return r.flag(0); }));
      NV_TRY(bool left, store::has_left_room(store, room));
      // A device that was removed may still hold the group it was taken out of.
      if (!must.value_or(false) && (*state)->is_active() && !left) {
        return unexpected(StoreError::invalid(fmt::format(
            "already in room {}; a device joins again only after it was away too long or removed", room)));
      }
      old = OldGroup{group_id, (*state)->epoch(), (*state)->is_active(), identities_of(**state)};
      // The new group may carry the same id, so the old state has to go before the Welcome is
      // joined. If a later check refuses, the rollback brings it back.
      if (auto dropped = mls::delete_group(storage, group_id); !dropped) {
        return unexpected(mls_failure("drop the old state of the room", dropped.error()));
      }
    }
  }

  auto message = mls::decode<mls::MlsMessage>(welcome, "MLSMessage");
  if (!message) return unexpected(mls_failure("welcome", message.error()));
  const auto* w = std::get_if<mls::Welcome>(&message->message);
  if (!w) return unexpected(StoreError::invalid("not a Welcome"));
  auto staged = mls::stage_stored_welcome(storage, *w);
  if (!staged) return unexpected(mls_failure("welcome", staged.error()));
  // Read now, since the staged Welcome is moved into the join on the next line.
  const mls::LeafIndex welcomer = staged->staged.welcomer;
  // This already writes the group and uses up a single-use key package, before the checks below.
  // They rely on the open transaction to undo both.
  auto joined = mls::join_stored_welcome(storage, std::move(*staged));
  if (!joined) return unexpected(mls_failure("join", joined.error()));
  const mls::GroupState& group = *joined;

  NV_TRY(AddingChange change, read_adding_change(adding_change));
  if (change.group_id != group.group_id()) {
    return unexpected(StoreError::invalid(fmt::format(
        "the Welcome is for another group than the key change that added this device to room {}", room)));
  }

  // Every member is asked, this device and the adder included.
  std::vector<std::string> unvouched;
  for (const auto leaf : group.members()) {
    const mls::LeafNode* node = group.tree.leaf(leaf);
    const std::string identity = utf8_lossy(BytesView(group.identity_of(leaf)));
    // A member without a leaf node counts as not vouched for. The loop does not stop at the first
    // one, so the error names them all in leaf order.
    if (!node || !check_seen_pair(identity, node->signature_key, false)) unvouched.push_back(identity);
  }
  if (!unvouched.empty()) {
    return unexpected(StoreError::invalid(fmt::format(
        "the room has members not vouched for by their account key: {}", fmt::join(unvouched, ", "))));
  }

  // The group id alone cannot tell two commits of the same epoch apart, but their confirmation
  // tags differ. A match ties the Welcome to the very commit given.
  if (!change.facts || change.facts->confirmation_tag != group.confirmation_tag) {
    return unexpected(StoreError::invalid(
        fmt::format("the Welcome does not continue room {} as its server holds it", room)));
  }
  const mls::Sender& sender = change.facts->sender;
  if (sender.sender_type != mls::SenderType::kMember) {
    return unexpected(
        StoreError::invalid(fmt::format("the key change that added this device to room {} names no member "
                                        "sender; cannot say who added the room",
                                        room)));
  }
  // The adder recorded below is taken from the Welcome's maker, so the commit has to name that
  // same leaf.
  if (sender.leaf_index != welcomer) {
    return unexpected(
        StoreError::invalid(fmt::format("the key change that added this device to room {} names another "
                                        "sender than the member who made its Welcome",
                                        room)));
  }
  if (group.tree.leaf(welcomer) == nullptr) {
    return unexpected(StoreError::invalid(
        fmt::format("the member who made the Welcome for room {} is not in the group", room)));
  }
  const std::string adder = std::string(proto::person_of(utf8_lossy(BytesView(group.identity_of(welcomer)))));
  if (old && old->group_id == group.group_id()) {
    // Epochs compare only within one group id. With the old group at epoch 1, an active one needs
    // epoch 2 or later, while an inactive one also accepts epoch 1.
    const bool later = old->active ? group.epoch() > old->epoch : group.epoch() >= old->epoch;
    if (!later) {
      return unexpected(StoreError::invalid(
          fmt::format("joining {} again must lead to a later epoch than {}", room, old->epoch)));
    }
  }

  std::vector<std::string> handed_back;
  if (!known) {
    NV_TRY_VOID(conn.execute("INSERT INTO rooms (id, name) VALUES (?1, ?2)", {room, name}));
    NV_TRY_VOID(conn.execute("INSERT INTO room_sync (room, next_seq) VALUES (?1, ?2)", {room, next_seq}));
  } else {
    NV_TRY(
        auto changes,
        conn.query_all<store::OutboxChangeListRow>(
            "SELECT local_id, welcome, accepted_seq, added FROM outbox WHERE room = ?1 AND kind = 'change'",
            {room}, store::read_outbox_change_row));
    for (const auto& row : changes) {
      if (!row.accepted_seq) {
        // Never accepted, so it is dropped below and its id goes back to the caller.
        handed_back.push_back(row.local_id);
      } else {
        std::optional<std::string> added = row.added;
        if (!added) {
          json::Array list;
          // Without a stored newcomer list, the old group's members stand in for it. With no old
          // group either, the list is "[]" and no Welcome rows are written.
          if (old) {
            for (const auto& m : old->members) list.emplace_back(m);
          }
          added = json::write(json::Value(std::move(list)));
        }
        NV_TRY_VOID(insert_welcomes(store, room, *row.accepted_seq, row.welcome, added));
      }
      // Accepted or not, every own key change of the room leaves the outbox; posts stay.
      NV_TRY_VOID(conn.execute("DELETE FROM outbox WHERE local_id = ?1", {row.local_id}));
    }
    if (old) {
      // Has to be read before the upsert below overwrites next_seq.
      NV_TRY(auto old_next,
             conn.query_optional<std::int64_t>("SELECT next_seq FROM room_sync WHERE room = ?1", {room},
                                               [](const Row& r) { return r.integer(0); }));
      // The gap's end is exclusive. With the old place 10 and next_seq 15, the gap is 10 to 15: an
      // own post accepted at 14 fails, one at 15 stays. Posts not yet accepted have a NULL
      // accepted_seq and match neither bound.
      if (old_next && *old_next < next_seq) {
        NV_TRY(std::int64_t now, store::now_ms(store));
        NV_TRY_VOID(
            conn.execute("INSERT INTO gaps (room, from_seq, to_seq, noticed_at) VALUES (?1, ?2, ?3, ?4)",
                         {room, *old_next, next_seq, now}));
        NV_TRY(auto posts,
               conn.query_all<std::string>(
                   "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'message' AND accepted_seq >= ?2 "
                   "AND accepted_seq < ?3",
                   {room, *old_next, next_seq}, [](const Row& r) { return r.text(0); }));
        for (const auto& local_id : posts) {
          NV_TRY(std::int64_t at, store::now_ms(store));
          NV_TRY_VOID(mark_outbox_failed(store, local_id, kPassedOverPost, at));
        }
      }
    }
    // A known room without a sync row gets one: the join must leave the
    // next place set.
    NV_TRY_VOID(
        conn.execute("INSERT INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, ?2, 0) "
                     "ON CONFLICT(room) DO UPDATE SET next_seq = excluded.next_seq, must_rejoin = 0",
                     {room, next_seq}));
  }
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_groups (room, group_id) VALUES (?1, ?2) ON CONFLICT(room) DO UPDATE SET "
                   "group_id = excluded.group_id",
                   {room, group.group_id()}));
  // Every join from a Welcome must be confirmed again, a rejoin under the
  // old group id too: the id is whatever the adder wrote, so a crafted
  // Welcome could carry a group nobody confirmed under it. Roles known from
  // before may show the room as one's own.
  NV_TRY_VOID(
      conn.execute("INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, ?2) "
                   "ON CONFLICT(room) DO UPDATE SET added_by = excluded.added_by, confirmed = 0",
                   {room, adder}));
  // Has to follow the reset to unconfirmed above, which would otherwise undo it.
  NV_TRY_VOID(store::confirm_own_room(store, room));
  // Leaves are devices, so a person with two devices in the group is passed twice.
  for (const auto leaf : group.members()) {
    NV_TRY_VOID(add_member_gen(
        store, room, std::string(proto::person_of(utf8_lossy(BytesView(group.identity_of(leaf)))))));
  }
  NV_TRY_VOID(start_room_member_gen(store, room));
  NV_TRY_VOID(transaction_commit(tx));
  return handed_back;
}

}  // namespace nolvane::core::rooms
