// Applying snapshot records.
#include "core/snapshot/apply.h"

#include <fmt/format.h>

#include "base/clock.h"
#include "core/checks/message_checks.h"
#include "core/records/profile.h"
#include "core/snapshot/checks.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/queries.h"
#include "core/store/record_adapters.h"
#include "core/store/roles.h"
#include "proto/identity.h"

namespace nolvane::core::snapshot {
namespace {

using store::Connection;
using store::Row;
using store::StoreError;

// The parts of a message's row that an attachment record does not carry itself; the attachment
// branch looks them up here and hands them on to add_attachment.
struct Origin {
  std::string room, author;
  std::int64_t sent_at = 0;
};

// Turns a missing row into an invalid-record error that names the id, so the caller never goes on
// with an empty room or author. A database failure comes back as its own error through NV_TRY.
expected<Origin, StoreError> message_origin_for_snapshot(Connection& conn, std::string_view id) {
  NV_TRY(auto row, conn.query_optional<Origin>("SELECT room, author, sent_at FROM messages WHERE id = ?1",
                                               {id}, [](const Row& r) -> expected<Origin, StoreError> {
                                                 Origin o;
                                                 NV_TRY(o.room, r.text(0));
                                                 NV_TRY(o.author, r.text(1));
                                                 NV_TRY(o.sent_at, r.integer(2));
                                                 return o;
                                               }));
  if (!row) {
    return unexpected(StoreError::invalid(
        fmt::format("a snapshot record names message {}, which the snapshot does not hold", id)));
  }
  return std::move(*row);
}

// Asks whether apply_message put this message in as a new row. File and attachment records are
// applied only when it did, so a message that was already held gains none from the snapshot.
expected<bool, StoreError> snapshot_added_exists(Connection& conn, std::string_view id) {
  return conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM snapshot_stage.snapshot_added WHERE id = ?1)",
                              {id}, [](const Row& r) { return r.flag(0); });
}

// Asks whether a later piece of the restore brought this held message up to date. Its reactions
// and mentions may then overwrite what is stored, where otherwise they only fill gaps.
expected<bool, StoreError> snapshot_replaced_exists(Connection& conn, std::string_view id) {
  return conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM snapshot_stage.snapshot_replaced WHERE id = ?1)",
                              {id}, [](const Row& r) { return r.flag(0); });
}

// The restore's own rows, by kind: "message" (id), "seen" (room, person),
// "room" (id); one "source" row names the backup.
constexpr std::string_view kRestoreRows =
    "CREATE TABLE IF NOT EXISTS restore_rows (kind TEXT NOT NULL, id TEXT NOT NULL, person TEXT NOT NULL, "
    "piece INTEGER NOT NULL, PRIMARY KEY (kind, id, person));";

// Whether piece `piece` of a restore may replace the row: an earlier piece
// of the restore put it in or last set it. Never in a merge.
expected<bool, StoreError> replaces(Connection& conn, std::optional<std::int64_t> piece,
                                    std::string_view kind, std::string_view id,
                                    std::string_view person = {}) {
  // A merge passes no piece and must stop before the query, since restore_rows is made by
  // begin_restore and need not exist.
  if (!piece) return false;
  NV_TRY(auto by, conn.query_optional<std::int64_t>(
                      "SELECT piece FROM restore_rows WHERE kind = ?1 AND id = ?2 AND person = ?3",
                      {kind, id, person}, [](const Row& r) { return r.integer(0); }));
  // The comparison is strict. A row noted by piece 2 gives way to piece 3, but not to piece 2
  // again or to piece 1. A row without an entry was not put in by the restore, so it is kept.
  return by && *by < *piece;
}

// Records which piece last set a row, the number that replaces compares against. Call it after the
// row itself was written; in a merge it does nothing and touches no table.
expected<void, StoreError> note_restored(Connection& conn, std::optional<std::int64_t> piece,
                                         std::string_view kind, std::string_view id,
                                         std::string_view person = {}) {
  if (!piece) return {};
  // The upsert moves an existing entry to the current piece. With an entry at 1 and piece 3
  // applied, it reads 3, and piece 2 can no longer replace the row.
  NV_TRY_VOID(
      conn.execute("INSERT INTO restore_rows (kind, id, person, piece) VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(kind, id, person) DO UPDATE SET piece = excluded.piece",
                   {kind, id, person, *piece}));
  return {};
}

// What apply_message needs of the stored row: deleted and delivery choose the path, and the other
// fields are compared with the snapshot's copy to find what changed.
struct HeldMessage {
  bool deleted = false;
  std::string delivery, text;
  std::optional<std::string> first_text;
  std::int64_t sent_at = 0;
};

// A later piece's copy of a message this restore holds: what an edit or a
// placed post changed, in place; its reactions and mentions follow it.
expected<void, StoreError> bring_message_up_to_date(Connection& conn, const store::StoredMessage& m,
                                                    const HeldMessage& held, std::int64_t piece) {
  // first_text is optional, so gaining or losing it counts as a change as well. When all three
  // fields agree, the messages row is not written.
  if (held.text != m.text || held.first_text != m.first_text || held.sent_at != m.sent_at) {
    NV_TRY_VOID(conn.execute("UPDATE messages SET text = ?2, first_text = ?3, sent_at = ?4 WHERE id = ?1",
                             {m.id, m.text, m.first_text, m.sent_at}));
  }
  // Only the search row without a file holds the message's own text. The message's rows that name
  // a file keep their body.
  if (held.text != m.text) {
    NV_TRY_VOID(
        conn.execute("UPDATE search SET body = ?1 WHERE message_id = ?2 AND file IS NULL", {m.text, m.id}));
  }
  // Unlike the text, the time is set on all of the message's search rows, those with a file
  // included, so they stay in step with the message.
  if (held.sent_at != m.sent_at) {
    NV_TRY_VOID(conn.execute("UPDATE search SET sent_at = ?1 WHERE message_id = ?2", {m.sent_at, m.id}));
  }
  // Staged even when text, first text and time are all unchanged, because reactions or mentions
  // may differ on their own. Their records look the id up here, and so does
  // drop_replaced_mentions.
  NV_TRY_VOID(
      conn.execute("INSERT OR IGNORE INTO snapshot_stage.snapshot_replaced (id) VALUES (?1)", {m.id}));
  return note_restored(conn, piece, "message", m.id);
}

// Applies one message record. An unknown id is inserted and staged in snapshot_added. A held one
// is never inserted again: it can take over a deletion, turn from failed to sent, or be updated by
// a later piece of a restore.
expected<void, StoreError> apply_message(store::Store& store, const json::Value& record,
                                         SnapshotCounts& counts, std::optional<std::int64_t> piece) {
  Connection& conn = store.connection();
  NV_TRY(store::StoredMessage m, read_snapshot_message(record));
  NV_TRY(auto held, conn.query_optional<HeldMessage>(
                        "SELECT deleted, delivery, text, first_text, sent_at FROM messages WHERE id = ?1",
                        {m.id}, [](const Row& r) -> expected<HeldMessage, StoreError> {
                          HeldMessage h;
                          NV_TRY(h.deleted, r.flag(0));
                          NV_TRY(h.delivery, r.text(1));
                          NV_TRY(h.text, r.text(2));
                          NV_TRY(h.first_text, r.opt_text(3));
                          NV_TRY(h.sent_at, r.integer(4));
                          return h;
                        }));
  if (held) {
    // A deletion the held copy missed; it moves the row so the next incremental carries it on.
    if (m.deleted && !held->deleted) NV_TRY_VOID(store::delete_message_content(store, m.id));
    // A deletion on either side ends it here. If the held copy is deleted and the snapshot's is
    // not, the text does not come back, and no reaction or mention is opened for replacement.
    if (m.deleted || held->deleted) return {};
    // A failed post that was posted again after all: it is sent, with nothing
    // left to post again or remove.
    if (held->delivery == "failed" && m.delivery == store::Delivery::Sent) {
      NV_TRY_VOID(conn.execute("UPDATE messages SET delivery = 'sent' WHERE id = ?1", {m.id}));
      NV_TRY_VOID(conn.execute("DELETE FROM outbox WHERE local_id = ?1 AND kind = 'message'", {m.id}));
      NV_TRY_VOID(store::move_message_to_end(store, m.id));
    }
    // replaces answers true only when a piece was given, which is why the next line may read
    // *piece without a check of its own.
    NV_TRY(bool newer, replaces(conn, piece, "message", m.id));
    if (newer) NV_TRY_VOID(bring_message_up_to_date(conn, m, *held, *piece));
    return {};
  }
  NV_TRY_VOID(store::insert_message(store, m));
  // Noting the piece at insertion is what lets a later piece update this message. Without the
  // entry, replaces would treat it as a row from outside the restore and keep it as it is.
  NV_TRY_VOID(note_restored(conn, piece, "message", m.id));
  // A deleted message is found by no search, here as where it was deleted.
  if (m.deleted) NV_TRY_VOID(conn.execute("DELETE FROM search WHERE message_id = ?1", {m.id}));
  const json::Value* hidden = record.find("hiddenSuspicious");
  // A hiddenSuspicious of either true or false counts as a verdict. Only a missing or non-boolean
  // value leaves the message to hide_suspicious_snapshot_messages, which reads this flag from the
  // staging row.
  const bool unchecked = !hidden || !hidden->if_bool();
  NV_TRY_VOID(
      conn.execute("INSERT OR IGNORE INTO snapshot_stage.snapshot_added (id, unchecked) VALUES (?1, ?2)",
                   {m.id, unchecked}));
  // Counts new rows only. Messages that were held and then updated, marked sent or deleted do not
  // reach this line.
  ++counts.messages_added;
  return {};
}

}  // namespace

// Lists a message's attachments as name and text, in rowid order. A NULL text comes back as an
// empty optional, which differs from an attachment whose text is the empty string. A message
// without attachments gives an empty list.
expected<std::vector<std::pair<std::string, std::optional<std::string>>>, StoreError> attachments_of_message(
    const store::Store& store, std::string_view message_id) {
  using Attachment = std::pair<std::string, std::optional<std::string>>;
  return store.connection().query_all<Attachment>(
      "SELECT name, text FROM attachments WHERE message_id = ?1 ORDER BY rowid", {message_id},
      [](const Row& r) -> expected<Attachment, StoreError> {
        Attachment a;
        NV_TRY(a.first, r.text(0));
        NV_TRY(a.second, r.opt_text(1));
        return a;
      });
}

// Returns how many names were stored and how many refused: {1, 0} when stored, {0, 0} when the
// record is not newer than the one held, {0, 1} when refused. A refusal is not an error: it is
// kept as a profile note so the rest of the snapshot can go on.
expected<std::pair<int, int>, StoreError> apply_snapshot_display_name(
    store::Store& store, std::string_view room, std::string_view person, std::string_view record,
    std::string_view sig, std::int64_t now_ms) {
  NV_TRY(std::optional<std::string> own, store::own_identity_text(store));
  std::optional<std::string> own_person;
  if (own) own_person = std::string(proto::person_of(*own));
  // Starting as Refused lets the mismatch branch below set just the reason; the other branch
  // overwrites the whole outcome.
  records::DisplayNameOutcome outcome{records::DisplayNameOutcome::Kind::Refused, {}};
  const std::optional<std::string> named = store::display_name_record_person(record);
  // When no person can be read from the record, this comparison is skipped and
  // accept_display_name_record decides. Only a record that names somebody else is turned down
  // here.
  if (named && *named != person) {
    outcome.reason = fmt::format("the display-name line names {}, but its record names {}", person, *named);
  } else {
    store::StoreDisplayNames names(store);
    NV_TRY(outcome, store::accept_display_name_record(
                        names, room, records::RecordIn{std::string(record), std::string(sig)},
                        [](std::string_view) { return true; }, own_person, now_ms));
  }
  switch (outcome.kind) {
    case records::DisplayNameOutcome::Kind::Stored:
      return std::pair{1, 0};
    case records::DisplayNameOutcome::Kind::NotNewer:
      return std::pair{0, 0};
    case records::DisplayNameOutcome::Kind::Refused:
      break;
  }
  NV_TRY_VOID(store::add_profile_note(store, room, person, outcome.reason, now_ms));
  return std::pair{0, 1};
}

// Prepares restore_rows before the first piece is applied. Beginning again with the same source
// keeps the entries, so after pieces 1 and 2 a continued restore can still tell that piece 3 is
// later. A different source starts with an empty table.
expected<void, StoreError> begin_restore(store::Store& store, std::string_view source) {
  Connection& conn = store.connection();
  NV_TRY(store::Transaction tx, store::Transaction::begin(conn));
  NV_TRY_VOID(conn.execute_batch(kRestoreRows));
  NV_TRY(auto held, conn.query_optional<std::string>("SELECT id FROM restore_rows WHERE kind = 'source'", {},
                                                     [](const Row& r) { return r.text(0); }));
  // On a first restore held is empty, which compares unequal to any source, so that case takes
  // this branch too and writes the source row.
  if (held != source) {
    // Another backup's piece numbers say nothing of this one's.
    NV_TRY_VOID(conn.execute("DELETE FROM restore_rows"));
    NV_TRY_VOID(conn.execute(
        "INSERT INTO restore_rows (kind, id, person, piece) VALUES ('source', ?1, '', 0)", {source}));
  }
  // The table, the clearing and the new source row are committed together, so piece numbers of one
  // backup are never left under the name of another.
  return tx.commit();
}

// Forgets which rows the restore put in. It also succeeds when there is no table. After it,
// records can be applied with a piece number only once begin_restore has made the table again.
expected<void, StoreError> end_restore(store::Store& store) {
  return store.connection().execute_batch("DROP TABLE IF EXISTS restore_rows;");
}

// Removes mentions that the newer copy of a replaced message no longer has. If slots 0, 1 and 2
// are stored and snapshot_mention_slots lists 0 and 1, slot 2 goes. The slots must be staged
// first, or mentions still in use would be deleted as well. Messages whose author is in
// unaccepted_devices keep all of theirs.
expected<void, StoreError> drop_replaced_mentions(store::Store& store) {
  NV_TRY_VOID(store.connection().execute(
      "DELETE FROM mentions WHERE message_id IN (SELECT id FROM snapshot_stage.snapshot_replaced) "
      "AND NOT EXISTS (SELECT 1 FROM snapshot_stage.snapshot_mention_slots s "
      "WHERE s.message = mentions.message_id AND s.idx = mentions.idx) "
      "AND NOT EXISTS (SELECT 1 FROM messages m JOIN unaccepted_devices u ON u.identity = m.author "
      "WHERE m.id = mentions.message_id)"));
  return {};
}

// Applies one record, chosen by its "t" field. Order matters between records: a message must come
// before its files, attachments and mentions, since those are skipped unless the message is
// already staged as added or, for mentions, replaced. Its reactions must follow it too, to see
// whether it is deleted or replaced.
expected<void, StoreError> apply_snapshot_record(store::Store& store, const json::Value& record,
                                                 SnapshotCounts& counts, std::optional<std::int64_t> piece) {
  Connection& conn = store.connection();
  const json::Value* tv = record.find("t");
  const std::string* t = tv ? tv->if_string() : nullptr;
  if (!t) return unexpected(StoreError::invalid("a snapshot record has no type"));

  if (*t == "pin") {
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(Bytes key, snapshot_key32(record, "accountKey"));
    NV_TRY(auto nickname, snapshot_optional_text(record, "nickname"));
    NV_TRY(std::int64_t first_seen, snapshot_whole_number(record, "firstSeen"));
    return store::remember_person_key_rows(store, person, key, nickname, first_seen);
  }
  if (*t == "keyChange") {
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(Bytes old_key, snapshot_key32(record, "oldKey"));
    NV_TRY(Bytes new_key, snapshot_key32(record, "newKey"));
    NV_TRY(std::int64_t first_seen, snapshot_whole_number(record, "firstSeen"));
    NV_TRY(auto flags, snapshot_key_change_flags(record));
    // The first flag chooses between an accepted key change and one merely noted as new; the
    // second flag matters only to the accepted kind.
    if (flags.first)
      return store::add_accepted_key_change(store, person, old_key, new_key, first_seen, flags.second);
    return store::note_new_account_key(store, person, old_key, new_key, first_seen);
  }
  if (*t == "unaccepted") {
    NV_TRY(std::string identity, snapshot_text(record, "identity"));
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(Bytes key, snapshot_key32(record, "accountKey"));
    return store::note_unaccepted_device(store, identity, person, key);
  }
  if (*t == "room") {
    NV_TRY(std::string id, snapshot_text(record, "id"));
    NV_TRY(auto name, snapshot_optional_text(record, "name"));
    NV_TRY(auto description, snapshot_optional_text(record, "description"));
    // rooms.name is NOT NULL: a room without a name is named by its id.
    NV_TRY(std::int64_t added,
           conn.execute("INSERT OR IGNORE INTO rooms (id, name) VALUES (?1, ?2)", {id, name.value_or(id)}));
    // Stays 0 both when the record has no name and when the room already has a row in room_names;
    // the test further down tells the two apart by looking at name as well.
    std::int64_t named = 0;
    if (name) {
      NV_TRY(named,
             conn.execute("INSERT OR IGNORE INTO room_names (room, name, description) VALUES (?1, ?2, ?3)",
                          {id, *name, description}));
    }
    if (added > 0) {
      // A snapshot carries no group state: the sync pass rejoins the room.
      NV_TRY_VOID(conn.execute(
          "INSERT OR IGNORE INTO room_sync (room, next_seq, must_rejoin) VALUES (?1, 0, 1)", {id}));
      ++counts.rooms_added;
      return note_restored(conn, piece, "room", id);
    }
    // Goes on only for a room that was held and whose name was held too. Without a name there is
    // nothing to update, and with named above 0 the insert has just written it.
    if (!name || named > 0) return {};
    NV_TRY(bool newer, replaces(conn, piece, "room", id));
    if (!newer) return {};
    // In place: the rooms' rows keep their order.
    NV_TRY_VOID(conn.execute(
        "UPDATE room_names SET name = ?2, description = ?3 WHERE room = ?1 AND (name IS NOT ?2 OR "
        "description IS NOT ?3)",
        {id, *name, description}));
    // The entry moves to this piece even if the name and description were already equal. Otherwise
    // a piece between the two could later put back an older name.
    return note_restored(conn, piece, "room", id);
  }
  if (*t == "seen") {
    NV_TRY(std::string room, snapshot_text(record, "room"));
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY(std::int64_t added,
           conn.execute("INSERT OR IGNORE INTO seen (room, person, message_id) VALUES (?1, ?2, ?3)",
                        {room, person, message}));
    // No row added means a position for this person in this room is already stored. Which message
    // is further on is not compared: in a restore the later piece wins, and in a merge the stored
    // position stays.
    if (added == 0) {
      NV_TRY(bool newer, replaces(conn, piece, "seen", room, person));
      if (!newer) return {};
      // IS NOT also compares NULL as a value, so a stored NULL would be replaced, where <> would
      // skip it. An unchanged position is not written.
      NV_TRY_VOID(conn.execute(
          "UPDATE seen SET message_id = ?3 WHERE room = ?1 AND person = ?2 AND message_id IS NOT ?3",
          {room, person, message}));
    }
    // Reached both by a new row and by a replaced one, so the entry names the last piece that set
    // the position.
    return note_restored(conn, piece, "seen", room, person);
  }
  if (*t == "draft") {
    NV_TRY(std::string room, snapshot_text(record, "room"));
    NV_TRY(std::string text, snapshot_text(record, "text"));
    // A draft already held for the room stays, in a later piece of a restore as well, as no piece
    // number is consulted here.
    NV_TRY_VOID(conn.execute("INSERT OR IGNORE INTO drafts (room, text) VALUES (?1, ?2)", {room, text}));
    return {};
  }
  if (*t == "reaction") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(std::string emoji, snapshot_text(record, "emoji"));
    // A message held as deleted keeps no reactions, as where it was deleted.
    NV_TRY(bool deleted,
           conn.query_one<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?1 AND deleted = 1)",
                                {message}, [](const Row& r) { return r.flag(0); }));
    if (deleted) return {};
    // For a replaced message the snapshot's reaction goes through put_reaction. For others the
    // insert below ignores a clash, so a reaction already stored is left alone.
    NV_TRY(bool newer, snapshot_replaced_exists(conn, message));
    if (newer) {
      NV_TRY_VOID(store::put_reaction(store, message, person, emoji));
      return {};
    }
    NV_TRY_VOID(
        conn.execute("INSERT OR IGNORE INTO reactions (message_id, person, emoji) VALUES (?1, ?2, ?3)",
                     {message, person, emoji}));
    return {};
  }
  if (*t == "message") return apply_message(store, record, counts, piece);
  if (*t == "file") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    // Tested before the other fields are read, so a file of a message that was not added is
    // skipped even if the rest of its record is malformed.
    NV_TRY(bool added, snapshot_added_exists(conn, message));
    if (!added) return {};
    NV_TRY(std::string name, snapshot_text(record, "name"));
    NV_TRY(std::int64_t size, snapshot_whole_number(record, "size"));
    NV_TRY(std::string type, snapshot_text(record, "type"));
    NV_TRY(std::string ref, snapshot_text(record, "ref"));
    NV_TRY(std::string key, snapshot_text(record, "key"));
    NV_TRY(std::string sha, snapshot_text(record, "sha256"));
    // A file is told apart by message and ref, not by name: two files with the same name are both
    // kept, while the same ref given twice is stored once.
    NV_TRY(bool exists, store::message_file_exists(store, message, ref));
    if (exists) return {};
    NV_TRY_VOID(
        conn.execute("INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) VALUES "
                     "(?1, ?2, ?3, ?4, "
                     "?5, ?6, ?7)",
                     {message, name, size, type, ref, key, sha}));
    return {};
  }
  if (*t == "attachment") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY(bool added, snapshot_added_exists(conn, message));
    if (!added) return {};
    NV_TRY(std::string name, snapshot_text(record, "name"));
    NV_TRY(auto text, snapshot_optional_text(record, "text"));
    // Attachments have no ref, so here the name within the message decides. A second record with
    // the same name is skipped, even if its text differs.
    NV_TRY(bool exists, store::attachment_exists(store, message, name));
    if (exists) return {};
    NV_TRY(Origin origin, message_origin_for_snapshot(conn, message));
    return store::add_attachment(store, message, origin.room, origin.author, origin.sent_at, name, text);
  }
  if (*t == "mention") {
    NV_TRY(std::string message, snapshot_text(record, "message"));
    NV_TRY(bool added, snapshot_added_exists(conn, message));
    NV_TRY(bool newer, snapshot_replaced_exists(conn, message));
    // Mentions are accepted for replaced messages too, unlike files and attachments, because an
    // edit can change whom a message mentions.
    if (!added && !newer) return {};
    NV_TRY(std::int64_t idx, snapshot_whole_number(record, "idx"));
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(auto agent, snapshot_optional_text(record, "agent"));
    if (newer) {
      // The slot is overwritten only if the person or agent differs. IS NOT makes a change between
      // no agent and some agent count: stored NULL against "a" is updated, NULL against NULL is
      // not.
      NV_TRY_VOID(conn.execute(
          "INSERT INTO mentions (message_id, idx, person, agent_id) VALUES (?1, ?2, ?3, ?4) "
          "ON CONFLICT(message_id, idx) DO UPDATE SET person = excluded.person, agent_id = excluded.agent_id "
          "WHERE person IS NOT excluded.person OR agent_id IS NOT excluded.agent_id",
          {message, idx, person, agent}));
      return {};
    }
    NV_TRY_VOID(conn.execute(
        "INSERT OR IGNORE INTO mentions (message_id, idx, person, agent_id) VALUES (?1, ?2, ?3, ?4)",
        {message, idx, person, agent}));
    return {};
  }
  if (*t == "profile") {
    NV_TRY(std::string room, snapshot_text(record, "room"));
    NV_TRY(std::string person, snapshot_text(record, "person"));
    NV_TRY(std::string text, snapshot_text(record, "record"));
    NV_TRY(std::string sig, snapshot_text(record, "sig"));
    // Read for each profile record, as the time is needed both to judge the record and to date a
    // note about a refusal.
    auto now = read_clock_ms(store.clock());
    if (!now) return unexpected(StoreError::system("the system clock is before 1970: " + now.error()));
    // The pair of counts is dropped here. A refused name therefore does not stop the snapshot,
    // while a store error still does.
    NV_TRY_VOID(apply_snapshot_display_name(store, room, person, text, sig, *now));
    return {};
  }
  // An unknown type is an error and not skipped, so a snapshot with records this code cannot apply
  // is not taken for fully applied.
  return unexpected(StoreError::invalid("the snapshot holds a record of an unknown type " + *t));
}

namespace {

// One added message without a verdict: hidden when its parts trip the check.
expected<void, StoreError> check_added_message(store::Store& store, const std::string& id) {
  Connection& conn = store.connection();
  struct Head {
    std::string room, author, text;
  };
  NV_TRY(auto head, conn.query_optional<Head>("SELECT room, author, text FROM messages WHERE id = ?1", {id},
                                              [](const Row& r) -> expected<Head, StoreError> {
                                                Head h;
                                                NV_TRY(h.room, r.text(0));
                                                NV_TRY(h.author, r.text(1));
                                                NV_TRY(h.text, r.text(2));
                                                return h;
                                              }));
  // An id that is staged but has no row in messages is passed over without an error.
  if (!head) return {};
  NV_TRY(auto roles, store::room_roles(store, head->room));
  // The check runs only where the room's roles are known, an owner is set and suspicious_off is
  // true. In other rooms the message stays as it was inserted.
  if (!roles || roles->owner.empty() || !roles->suspicious_off) return {};
  std::vector<std::string> parts;
  const std::string person(proto::person_of(head->author));
  // The name is looked up by person, not by the author's full identity, and as it stands in this
  // room. Without one, no part is added for it.
  NV_TRY(auto name, store::profile_name_in_room_for_check(store, head->room, person));
  if (name) parts.push_back(std::move(*name));
  parts.push_back(head->text);
  NV_TRY(auto attachments, attachments_of_message(store, id));
  for (auto& [att_name, att_text] : attachments) {
    parts.push_back(std::move(att_name));
    if (att_text) parts.push_back(std::move(*att_text));
  }
  // File names count as parts as well, so the message's file records must have been applied before
  // this runs.
  NV_TRY_VOID(conn.for_each_row("SELECT name FROM message_files WHERE message_id = ?1 ORDER BY rowid", {id},
                                [&](const Row& r) -> expected<bool, StoreError> {
                                  NV_TRY(std::string file_name, r.text(0));
                                  parts.push_back(std::move(file_name));
                                  return true;
                                }));
  // Any finding is enough to hide the message. The flag is only ever set here, never cleared.
  if (!checks::check_message_parts(parts).empty()) {
    NV_TRY_VOID(conn.execute("UPDATE messages SET hidden_suspicious = 1 WHERE id = ?1", {id}));
  }
  return {};
}

}  // namespace

// Run this after all records are applied: the check reads roles, profile names, attachments and
// files, and whatever is stored later would not be looked at. Messages that came with a verdict
// are left out by the unchecked filter. The first error ends the walk.
expected<void, StoreError> hide_suspicious_snapshot_messages(store::Store& store) {
  return store.connection().for_each_row(
      "SELECT id FROM snapshot_stage.snapshot_added WHERE unchecked = 1 ORDER BY id", {},
      [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string id, r.text(0));
        NV_TRY_VOID(check_added_message(store, id));
        return true;
      });
}

}  // namespace nolvane::core::snapshot
