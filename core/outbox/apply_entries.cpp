// Applying a page of room entries, one transaction per entry.
#include "core/outbox/apply_entries.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/json.h"
#include "core/outbox/role_entries.h"
#include "core/records/message.h"
#include "core/rooms/apply.h"
#include "core/rooms/open.h"
#include "core/rooms/repairs.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/sync_position.h"
#include "core/store/welcomes.h"
#include "mls/codec.h"
#include "mls/messages.h"
#include "proto/identity.h"

namespace nolvane::core::outbox {
namespace {

using store::Connection;
using store::Row;
using store::Savepoint;
using store::stored_place;
using store::Transaction;

// Both settle_own_message and apply_other open a savepoint by this name. An entry takes one of the
// two paths, so the two do not nest.
constexpr std::string_view kReceiveEntry = "receive_entry";

// An own post read back at its place takes the relay's time there, as every
// other device stores it: by its own clock, which may be minutes off, it
// would stand elsewhere in the room here than there. The row moves to the
// end so that the next incremental backup carries the change.
expected<void, StoreError> own_post_placed(Store& store, std::string_view id, std::int64_t at) {
  NV_TRY(bool changed, store::take_relay_time(store, id, at));
  // When take_relay_time changed nothing, the row is not moved, so reading a post's place again
  // does not reorder the table.
  if (!changed) return {};
  return store::move_message_to_end(store, id);
}

// Turns a missing identity into an Invalid error, so that callers can compare against a plain
// string. Deciding repair membership, applying an own message and confirming trust all depend on
// it.
expected<std::string, StoreError> require_own_identity(const Store& store) {
  NV_TRY(auto identity, store::own_identity_text(store));
  if (!identity) return unexpected(StoreError::invalid("this store has no identity yet"));
  return std::move(*identity);
}

// The columns of a 'change' row that settle_own_change needs. `welcome` and `added` may both be
// null; `added` holds the newcomers' identities as a JSON array.
struct OwnChangeRow {
  std::string local_id;
  std::optional<Bytes> welcome;
  std::optional<std::string> added;
};

// What one entry came to: its changes, and whether the page reads on.
struct EntryResult {
  std::vector<RoomChange> changes;
  // Ends the loop in run() after this entry's changes are kept. It is set where the entries behind
  // this one cannot be read yet: a repair to wait for, or a room to rejoin.
  bool stop = false;
  // Entries of the page the step settled beyond this one (passed over).
  std::size_t skip = 0;
};

// Works on views and references into the caller's arguments and owns none of them, so an instance
// must not outlive the call it was made for. Its state between entries is in the store, not in its
// fields.
class PageApplier {
 public:
  PageApplier(Store& store, std::string_view room, std::span<const net::RoomEntry> entries,
              const rooms::SeenPairCheck& check_seen_pair)
      : store_(store),
        conn_(store.connection()),
        room_(room),
        entries_(entries),
        check_seen_pair_(check_seen_pair) {}

  expected<std::vector<RoomChange>, StoreError> run() {
    // Asked once, before the loop. Where a step of this class sets the mark it also sets `stop`,
    // so the loop does not have to ask again for each entry.
    NV_TRY(bool rejoin, store::must_rejoin(store_, room_));
    if (rejoin) {
      return unexpected(StoreError::invalid(fmt::format(
          "this device must be added to room {} again before it reads on (it was away too long)", room_)));
    }
    std::vector<RoomChange> changes;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      NV_TRY(EntryResult result, apply_at(i));
      // An entry may bring no change (applied before), one, or several (a refused key change that
      // a repair passes over).
      for (auto& change : result.changes) changes.push_back(std::move(change));
      if (result.stop) break;
    }
    return changes;
  }

 private:
  // Runs one entry in its own transaction; a return without a commit rolls everything back. The
  // position is read from the store each time rather than counted from the index, because a step
  // may move it by more than one place. If entry 10 is passed over up to a repair at 13, the turns
  // for 11 and 12 find next = 13 and return empty.
  expected<EntryResult, StoreError> apply_at(std::size_t index) {
    const net::RoomEntry& entry = entries_[index];
    NV_TRY(Transaction tx, Transaction::begin(conn_));
    NV_TRY(std::uint64_t next, store::next_seq(store_, room_));
    if (entry.seq < next) return EntryResult{};  // applied before; the transaction rolls back unused
    // A gap is an error and is not stepped over. With next = 5 and an entry at 7, applying it
    // would move the position to 8, and places 5 and 6 would not be read any more.
    if (entry.seq > next) {
      return unexpected(StoreError::invalid(
          fmt::format("the room skipped from place {} to {}; ask again from {}", next, entry.seq, next)));
    }
    // Handled ahead of the outbox look-ups. If the check fails, the error leaves here before
    // finish(), so the position stays at the role entry.
    if (entry.is_role_entry()) {
      NV_TRY_VOID(apply_role_entry(store_, room_, entry));
      return finish(tx, entry.seq + 1, change::RoleEntry{entry.seq});
    }

    // All three look-ups run before anything is decided: an own entry is
    // never opened, whichever way it is recognised.
    NV_TRY(auto own_change,
           conn_.query_optional<OwnChangeRow>(
               "SELECT local_id, welcome, added FROM outbox WHERE room = ?1 AND kind = 'change' AND "
               "(accepted_seq = ?2 OR bytes = ?3)",
               {room_, stored_place(entry.seq), entry.bytes},
               [](const Row& r) -> expected<OwnChangeRow, StoreError> {
                 OwnChangeRow row;
                 NV_TRY(row.local_id, r.text(0));
                 NV_TRY(row.welcome, r.opt_bytes(1));
                 NV_TRY(row.added, r.opt_text(2));
                 return row;
               }));
    NV_TRY(auto own_message,
           conn_.query_optional<std::string>(
               "SELECT local_id FROM outbox WHERE room = ?1 AND kind = 'message' AND "
               "(accepted_seq = ?2 OR bytes = ?3)",
               {room_, stored_place(entry.seq), entry.bytes}, [](const Row& r) { return r.text(0); }));
    // Covers entries whose outbox row is already gone: the place itself is listed as this device's
    // own.
    NV_TRY(bool own_place, store::is_own_entry(store_, room_, entry.seq));

    if (own_change) {
      NV_TRY_VOID(settle_own_change(entry, *own_change));
      return finish_own(tx, entry);
    }
    if (own_message) {
      NV_TRY_VOID(settle_own_message(entry, *own_message));
      return finish_own(tx, entry);
    }
    // There is no outbox row left to settle here. A post still takes the entry's time; for an own
    // entry without a post only the position moves.
    if (own_place) {
      NV_TRY(auto post, store::own_entry_post(store_, room_, entry.seq));
      if (post) NV_TRY_VOID(own_post_placed(store_, *post, entry.at));
      return finish_own(tx, entry);
    }
    // Tests whether a place is present, not its value: a repair of place 0 is a repair too. Own
    // entries have already returned above.
    if (entry.repair) return apply_repair(tx, entry);
    return apply_other(tx, index);
  }

  // The common end of an applied entry. The new position and the entry's effects go into the same
  // commit, so neither can be stored without the other. `next` is the first place still to be
  // read.
  expected<EntryResult, StoreError> finish(Transaction& tx, std::uint64_t next, RoomChange change) {
    NV_TRY_VOID(store::set_next_seq(store_, room_, next));
    NV_TRY_VOID(tx.commit());
    EntryResult result;
    result.changes.push_back(std::move(change));
    return result;
  }

  // Lists the place as this device's own before finishing, because the outbox row that identified
  // it may just have been deleted; a later look-up by place still finds it.
  expected<EntryResult, StoreError> finish_own(Transaction& tx, const net::RoomEntry& entry) {
    NV_TRY_VOID(store::add_own_entry(store_, room_, entry.seq));
    return finish(tx, entry.seq + 1, change::OwnEntry{entry.seq});
  }

  // The order matters: the newcomers and the repair secret are taken while the commit is still
  // pending, then it is merged, then the welcomes are queued and the outbox row is dropped. An
  // error at any step rolls back the entry's transaction, which leaves the row and the pending
  // commit as they were.
  expected<void, StoreError> settle_own_change(const net::RoomEntry& entry, const OwnChangeRow& row) {
    std::optional<std::string> added = row.added;
    // Tests for a missing list, not an empty one. A recorded "[]" is kept as it stands and queues
    // no welcome.
    if (!added) {
      // Rows from before the newcomers were recorded: the pending commit
      // still says whom it adds until it is merged.
      NV_TRY(auto newcomers, rooms::room_pending_newcomers(store_, room_));
      json::Array list(newcomers.begin(), newcomers.end());
      added = json::write(json::Value(std::move(list)));
    }
    // Kept before the merge, as for another member's change: should the room
    // refuse this change and be repaired, joining the repair needs it.
    NV_TRY_VOID(rooms::save_repair_secret(store_, room_, stored_place(entry.seq), entry.from));
    NV_TRY_VOID(rooms::apply_own_key_change(store_, room_));
    NV_TRY_VOID(store::insert_welcomes(store_, room_, stored_place(entry.seq), row.welcome, added));
    NV_TRY_VOID(conn_.execute("DELETE FROM outbox WHERE local_id = ?1", {row.local_id}));
    return {};
  }

  // Succeeds for a refused message too: its row stays in the outbox with the reason, and
  // finish_own still moves the position, so one refusal does not block the room. That is why a
  // savepoint is used and not a rollback of the whole transaction.
  expected<void, StoreError> settle_own_message(const net::RoomEntry& entry, const std::string& local_id) {
    // A refusal may come after some rows were written; the savepoint takes
    // them back so that only the failure mark stays.
    NV_TRY(Savepoint step, Savepoint::begin(conn_, kReceiveEntry));
    auto reached = own_message_reached(store_, room_, local_id, entry.at);
    if (reached) {
      NV_TRY_VOID(step.commit());
      NV_TRY_VOID(conn_.execute("DELETE FROM outbox WHERE local_id = ?1", {local_id}));
      return {};
    }
    // Only Refused is a verdict on this message. Every other error ends the page and rolls the
    // entry back, to be met again at the next read.
    if (reached.error().kind() != StoreError::Kind::Refused) return unexpected(reached.error());
    // The rollback has to come before the mark: written inside the savepoint, the mark would be
    // undone with the rest.
    NV_TRY_VOID(step.rollback());
    NV_TRY(std::int64_t now, store::now_ms(store_));
    return store::mark_outbox_failed(store_, local_id, reached.error().detail(), now);
  }

  expected<EntryResult, StoreError> apply_repair(Transaction& tx, const net::RoomEntry& entry) {
    // Two places are in play: `at` is the place being repaired, entry.seq the place where the
    // repair itself stands. A repair at 13 of place 10 has at = 10 and seq = 13.
    const std::uint64_t at = *entry.repair;
    NV_TRY(rooms::RepairGroupInfo info, rooms::read_repair_group_info(entry.bytes));
    NV_TRY(std::string own, require_own_identity(store_));
    NV_TRY(auto pending, rooms::query_pending_repair(store_, room_));
    // The place alone does not settle it, since a different group may have been made to repair the
    // same place. The group id has to match as well before this device's pending repair is taken
    // over.
    if (pending && pending->at == stored_place(at) && pending->group_id == info.group_id) {
      // Takes over this device's own repair; it moves the position itself.
      NV_TRY_VOID(
          rooms::complete_own_repair(store_, room_, stored_place(entry.seq), stored_place(at), entry.from));
      NV_TRY_VOID(tx.commit());
      // `stop` stays false here, so the page reads on after this device's own repair, unlike in
      // the two cases below.
      EntryResult result;
      result.changes.push_back(change::OwnEntry{entry.seq});
      return result;
    }
    EntryResult result;
    result.stop = true;
    // Compares the whole identity, device part included: another device of the same person among
    // the members does not put this one in the repaired group.
    if (std::find(info.members.begin(), info.members.end(), own) != info.members.end()) {
      // The position stays at the repair entry: a later read meets it again
      // until the repaired group is joined.
      NV_TRY_VOID(conn_.execute(
          "INSERT INTO waiting_repairs (room, seq, at, group_id, epoch, confirmation_tag, by_identity) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(room) DO UPDATE SET seq = excluded.seq, "
          "at = excluded.at, group_id = excluded.group_id, epoch = excluded.epoch, "
          "confirmation_tag = excluded.confirmation_tag, by_identity = excluded.by_identity",
          {room_, stored_place(entry.seq), stored_place(at), info.group_id, stored_place(info.epoch),
           info.confirmation_tag, entry.from}));
      // The waiting row is the one thing this commit carries. Reading the entry again comes back
      // here and rewrites that row, as there is one row per room.
      NV_TRY_VOID(tx.commit());
      result.changes.push_back(change::RepairWaiting{entry.seq, at});
      return result;
    }
    // Here the position does pass the repair. What holds back later reads is the mark, which run()
    // checks before it looks at any entry.
    NV_TRY_VOID(store::set_must_rejoin(store_, room_));
    NV_TRY_VOID(store::set_next_seq(store_, room_, entry.seq + 1));
    NV_TRY_VOID(tx.commit());
    result.changes.push_back(change::RepairLeftOut{entry.seq, at});
    return result;
  }

  // Opens an entry of another device. Two outcomes move the position past it: opened, or refused
  // as a message. The others leave the position here (a later epoch, a refused key change without
  // a repair) or move it on to the repair that passes this place over.
  expected<EntryResult, StoreError> apply_other(Transaction& tx, std::size_t index) {
    const net::RoomEntry& entry = entries_[index];
    NV_TRY(std::uint64_t group_epoch, rooms::room_group_epoch(store_, room_));
    const rooms::EntryClass sealed = rooms::classify_mls_entry(entry.bytes);
    // An entry sealed in a later epoch than the group's means that a key change in between was not
    // merged here, so its keys are missing. With the group at epoch 1, an entry of epoch 2 stops
    // the page; epochs 1 and 0 go on to be opened.
    if (sealed.group_message && sealed.epoch > group_epoch) {
      NV_TRY_VOID(store::set_must_rejoin(store_, room_));
      // Committed without set_next_seq: the mark is kept and the position stays at this entry.
      NV_TRY_VOID(tx.commit());
      EntryResult result;
      result.changes.push_back(change::MustRejoin{entry.seq});
      result.stop = true;
      return result;
    }
    const bool key_change = is_key_change_bytes(entry.bytes);
    if (key_change) {
      // Before the savepoint: a refused key change keeps the secret a
      // repair of this place needs.
      NV_TRY_VOID(rooms::save_repair_secret(store_, room_, stored_place(entry.seq), entry.from));
    }

    // Room and place together, such as "r1:7" for place 7 of room r1, so that equal places of two
    // rooms give different ids.
    const std::string received_id = fmt::format("{}:{}", room_, entry.seq);
    const rooms::EntryToOpen open{room_,       received_id,      std::nullopt, entry.from,
                                  entry.bytes, entry.from_agent, entry.at,     entry.change};
    const rooms::VouchQuestion is_vouched = [this](const rooms::Newcomer& newcomer) {
      return check_seen_pair_(newcomer.identity, newcomer.signature_key, true);
    };
    // Opening may write to the store before it is refused. The savepoint lets those writes be
    // undone while the repair secret saved above stays in the transaction.
    NV_TRY(Savepoint step, Savepoint::begin(conn_, kReceiveEntry));
    auto received = rooms::open_room_message(store_, open, is_vouched);
    if (received) {
      NV_TRY_VOID(step.commit());
      RoomChange change = std::move(*received);
      // Has to run before the change is moved into finish(), and inside the same transaction, so
      // that the trust mark is committed together with the post that earned it.
      NV_TRY_VOID(confirm_room_trust(store_, room_, change));
      return finish(tx, entry.seq + 1, std::move(change));
    }
    // An error that is no verdict on the entry ends the call. The transaction is rolled back, the
    // secret saved above included, and the entry is tried again at the next read.
    if (received.error().kind() != StoreError::Kind::Refused) return unexpected(received.error());
    NV_TRY_VOID(step.rollback());
    const std::string& reason = received.error().detail();
    // A refused message costs only itself: it is listed as unreadable and the room reads on. A key
    // change cannot be dropped this way, because entries sealed after it need the keys it brings.
    if (!key_change) {
      NV_TRY_VOID(store::put_unreadable(store_, room_, entry.seq, reason, entry.at));
      return finish(tx, entry.seq + 1, change::Unreadable{reason, entry.seq});
    }

    // A refused key change: a repair entry later on the page that continues
    // from this place passes over everything up to it.
    auto repair = std::find_if(entries_.begin() + static_cast<std::ptrdiff_t>(index) + 1, entries_.end(),
                               [&](const net::RoomEntry& e) { return e.repair && *e.repair == entry.seq; });
    // With no repair of this place on the page, the commit comes before the error so that the
    // repair secret is kept. Nothing else is left to commit: the savepoint is rolled back and the
    // position untouched.
    if (repair == entries_.end()) {
      NV_TRY_VOID(tx.commit());
      return unexpected(StoreError::stuck(std::string(room_), stored_place(entry.seq), reason));
    }
    const std::string passed_over = fmt::format("passed over: the room was repaired at {}", repair->seq);
    EntryResult result;
    // The range runs from the refused key change up to, but not including, the repair: for a
    // repair at 13 of place 10 it lists 10, 11 and 12. The entries in between are not opened; each
    // is listed with its own time.
    for (auto it = entries_.begin() + static_cast<std::ptrdiff_t>(index); it != repair; ++it) {
      NV_TRY_VOID(store::put_unreadable(store_, room_, it->seq, passed_over, it->at));
      result.changes.push_back(change::Unreadable{passed_over, it->seq});
    }
    // Set to the repair's own place, not past it, so that a later turn of the loop hands the
    // repair to apply_repair.
    NV_TRY_VOID(store::set_next_seq(store_, room_, repair->seq));
    NV_TRY_VOID(tx.commit());
    return result;
  }

  Store& store_;
  Connection& conn_;
  std::string_view room_;
  std::span<const net::RoomEntry> entries_;
  const rooms::SeenPairCheck& check_seen_pair_;
};

}  // namespace

expected<std::vector<RoomChange>, StoreError> apply_room_entries(
    Store& store, std::string_view room, std::span<const net::RoomEntry> entries,
    const rooms::SeenPairCheck& check_seen_pair) {
  return PageApplier(store, room, entries, check_seen_pair).run();
}

expected<void, StoreError> own_message_reached(Store& store, std::string_view room, std::string_view local_id,
                                               std::int64_t at) {
  Connection& conn = store.connection();
  // Two levels of optional: the outer one is empty when no such row waits, the inner one when the
  // row exists but has no content stored.
  NV_TRY(auto row, conn.query_optional<std::optional<Bytes>>(
                       "SELECT content FROM outbox WHERE room = ?1 AND local_id = ?2 AND kind = 'message'",
                       {room, local_id}, [](const Row& r) { return r.opt_bytes(0); }));
  if (!row) {
    return unexpected(
        StoreError::invalid(fmt::format("nothing called {} waits in the outbox of {}", local_id, room)));
  }
  // Updates the post's row and inserts none, so the message must already be in the table under its
  // outbox id.
  auto mark_sent = [&]() -> expected<void, StoreError> {
    NV_TRY_VOID(conn.execute("UPDATE messages SET delivery = 'sent' WHERE id = ?1", {local_id}));
    // Moved whether or not the time changed: the delivery did.
    NV_TRY_VOID(store::take_relay_time(store, local_id, at));
    return store::move_message_to_end(store, local_id);
  };
  // Rows from before contents were kept were all posts.
  if (!*row) return mark_sent();

  auto parsed = records::parse_message_content(BytesView(**row));
  // Reported as Corrupt, not Refused, so settle_own_message does not mark the row failed but
  // passes the error on: the page ends here and the row stays.
  if (!parsed) {
    return unexpected(StoreError::corrupt(
        fmt::format("the waiting message {} is damaged: {}", local_id, parsed.error().message())));
  }
  const auto* content = std::get_if<records::MessageContent>(&parsed->value);
  if (!content) {
    return unexpected(
        StoreError::corrupt(fmt::format("the waiting message {} needs a newer nolvane", local_id)));
  }
  if (std::holds_alternative<records::MessageContent::Post>(content->value)) return mark_sent();
  // Success without an effect: the caller still deletes the outbox row and moves on.
  if (std::holds_alternative<records::MessageContent::Typing>(content->value)) return {};

  // Every other kind was only tried when it was sealed; it takes effect
  // now, at its place in the room's order.
  NV_TRY(std::string identity, require_own_identity(store));
  auto parsed_identity = proto::parse_identity(identity);
  // An identity that does not parse counts as a person's, not as an agent's.
  const bool is_agent = parsed_identity && parsed_identity->is_agent();
  NV_TRY(auto group, rooms::open_room_group(store, room));
  // Without a group the questions are still answered, with false or with nothing, so nobody counts
  // as a member.
  const rooms::RoomMemberQuestions members =
      group
          ? rooms::member_questions(*group)
          : rooms::RoomMemberQuestions{
                [](std::string_view) { return false; },
                [](std::string_view, std::string_view) -> std::optional<std::string> { return std::nullopt; },
                [](std::string_view) { return false; }};
  // Dated by the relay's time, not by this device's clock. A Refused from this call is what
  // settle_own_message turns into the failure mark.
  NV_TRY_VOID(rooms::apply_room_message(store, room, *content, identity, is_agent, members, at, true));
  return {};
}

expected<void, StoreError> confirm_room_trust(Store& store, std::string_view room, const RoomChange& change) {
  const auto* received = std::get_if<rooms::Received>(&change);
  if (!received) return {};
  const auto* post = std::get_if<rooms::Received::Message>(&received->value);
  if (!post) return {};
  struct Trust {
    bool confirmed = false;
    std::optional<std::string> added_by;
  };
  NV_TRY(auto trust, store.connection().query_optional<Trust>(
                         "SELECT confirmed, added_by FROM room_trust WHERE room = ?1", {room},
                         [](const Row& r) -> expected<Trust, StoreError> {
                           Trust t;
                           NV_TRY(std::int64_t confirmed, r.integer(0));
                           t.confirmed = confirmed != 0;
                           NV_TRY(t.added_by, r.opt_text(1));
                           return t;
                         }));
  // A room without a trust row has nothing to confirm, and a confirmed one is not written again.
  if (!trust || trust->confirmed) return {};
  NV_TRY(std::string own, require_own_identity(store));
  const std::string_view sender = proto::person_of(post->message.author);
  // People are compared, not devices, so a post from this person's phone does not confirm the room
  // on their desk. Without a recorded `added_by`, only the own person is ruled out.
  if (sender == proto::person_of(own) || (trust->added_by && *trust->added_by == sender)) return {};
  NV_TRY_VOID(store.connection().execute("UPDATE room_trust SET confirmed = 1 WHERE room = ?1", {room}));
  return {};
}

// The bytes are decoded, not verified. A commit whose tag was damaged still counts as a key
// change, which is how apply_other comes to keep its repair secret and to report the room stuck.
bool is_key_change_bytes(BytesView bytes) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  return message && std::holds_alternative<mls::PublicMessage>(message->message);
}

// No keys are needed: both forms carry the group id unencrypted, the public one inside its
// content. A Welcome decodes as well but is neither form, so it gives none.
std::optional<Bytes> mls_message_group_id(BytesView bytes) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  if (!message) return std::nullopt;
  if (const auto* pub = std::get_if<mls::PublicMessage>(&message->message)) return pub->content.group_id;
  if (const auto* priv = std::get_if<mls::PrivateMessage>(&message->message)) return priv->group_id;
  return std::nullopt;
}

}  // namespace nolvane::core::outbox
