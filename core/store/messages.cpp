// Messages and the rows that hang on them: search rows, attachments, files,
// mentions, resume marks and the arrival numbering.
#include "core/store/messages.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/queries.h"
#include "core/store/settings.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

// The text of an unaccepted device's message stays in the row and is left
// out only when read, so it shows again once the device is accepted.
#define NV_MESSAGE_COLUMNS                                                                                 \
  "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, "                                              \
  "CASE WHEN EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author) THEN '' ELSE m.text " \
  "END, "                                                                                                  \
  "m.review, m.reply_to, "                                                                                 \
  "CASE WHEN EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author) THEN NULL ELSE "      \
  "m.first_text "                                                                                          \
  "END, "                                                                                                  \
  "m.deleted, m.needs_newer, m.hidden_suspicious, m.delivery, o.failed_reason"

// A LEFT JOIN, since a message without an outbox row must still be read; its failed_reason is then
// NULL. The kind is part of the join condition and not of a WHERE, which would drop those
// messages.
#define NV_MESSAGE_FROM " FROM messages m LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message'"

// Goes after an existing WHERE condition and needs an outer table named m with a message_id
// column. It looks at the author's device only, so mentions of a message with hidden_suspicious
// set are still given, unlike with hidden_message_condition.
#define NV_NOT_HIDDEN                                                                                       \
  " AND NOT EXISTS (SELECT 1 FROM messages msg JOIN unaccepted_devices u ON u.identity = msg.author WHERE " \
  "msg.id = m.message_id)"

// These texts are compared literally in SQL, for instance when automatic agent posts are counted,
// so they can't change without the statements and the stored rows.
const char* author_kind_text(AuthorKind k) { return k == AuthorKind::Agent ? "agent" : "person"; }

// Writes the texts that parse_review reads back. There is no default case, so a compiler can warn
// when a new kind is added without a text.
const char* review_text(ReviewKind k) {
  switch (k) {
    case ReviewKind::Reviewed:
      return "reviewed";
    case ReviewKind::Edited:
      return "edited";
    case ReviewKind::Automatic:
      return "automatic";
  }
  // Reached only by a value that is none of the named kinds, which is a programming error and not
  // a store failure, hence an exception and no StoreError.
  throw std::logic_error("unknown review kind");
}

// The counterpart of parse_delivery: a new state needs its text in both, or rows written with it
// fail to read.
const char* delivery_text(Delivery d) {
  switch (d) {
    case Delivery::Waiting:
      return "waiting";
    case Delivery::Sent:
      return "sent";
    case Delivery::Failed:
      return "failed";
  }
  throw std::logic_error("unknown delivery");
}

}  // namespace

// Strict, unlike parse_review: a text it doesn't know is an error, since the delivery decides
// where a post is listed. The error is a plain string, which read_message_row turns into a
// corrupt-store error.
expected<Delivery, std::string> parse_delivery(std::string_view text) {
  if (text == "waiting") return Delivery::Waiting;
  if (text == "sent") return Delivery::Sent;
  if (text == "failed") return Delivery::Failed;
  return unexpected(fmt::format("a message's delivery is {}, not waiting, sent or failed", text));
}

// Anything but the two named texts, \"automatic\" included, reads as Automatic, so an unknown text
// never passes for a review by a person.
ReviewKind parse_review(std::string_view text) {
  if (text == "reviewed") return ReviewKind::Reviewed;
  if (text == "edited") return ReviewKind::Edited;
  return ReviewKind::Automatic;
}

// Reads by position the columns of NV_MESSAGE_COLUMNS, 0 to 13, and those of any other statement
// that starts with the same list. Columns after 13 are left to the caller. at_end is not in the
// row; with_posts_at_end sets it.
expected<StoredMessage, StoreError> read_message_row(const Row& r) {
  StoredMessage m;
  NV_TRY(std::string kind, r.text(3));
  // Any text other than \"agent\" reads as a person, without an error.
  m.author_kind = kind == "agent" ? AuthorKind::Agent : AuthorKind::Person;
  NV_TRY(auto review, r.opt_text(6));
  // NULL leaves the review unset, which is not the same as Automatic: that is a stated kind.
  if (review) m.review = parse_review(*review);
  NV_TRY(std::string delivery, r.text(12));
  auto parsed = parse_delivery(delivery);
  if (!parsed) return unexpected(StoreError::corrupt(parsed.error()));
  m.delivery = *parsed;
  // The reason comes from the joined outbox row and is taken only for a failed post, so one found
  // beside another delivery state is not shown.
  if (m.delivery == Delivery::Failed) {
    NV_TRY(m.failed_reason, r.opt_text(13));
  }
  NV_TRY(m.id, r.text(0));
  NV_TRY(m.room, r.text(1));
  NV_TRY(m.author, r.text(2));
  NV_TRY(m.sent_at, r.integer(4));
  NV_TRY(m.text, r.text(5));
  NV_TRY(m.reply_to, r.opt_text(7));
  NV_TRY(m.first_text, r.opt_text(8));
  NV_TRY(m.deleted, r.flag(9));
  NV_TRY(m.needs_newer, r.flag(10));
  NV_TRY(m.hidden_suspicious, r.flag(11));
  return m;
}

// Writes the message and its search row. Both belong in one transaction, as a failure of the
// second insert would otherwise leave a message that search can't find. The arrival number is not
// among the columns; stamp_arrival sets it in a step of its own.
expected<void, StoreError> insert_message(Store& store, const StoredMessage& m) {
  Connection& conn = store.connection();
  std::optional<std::string> review;
  if (m.review) review = review_text(*m.review);
  NV_TRY_VOID(conn.execute(
      "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review, reply_to, first_text, "
      "deleted, "
      "needs_newer, hidden_suspicious, delivery) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "?13)",
      {m.id, m.room, m.author, author_kind_text(m.author_kind), m.sent_at, m.text, review, m.reply_to,
       m.first_text, m.deleted, m.needs_newer, m.hidden_suspicious, delivery_text(m.delivery)}));
  // file is NULL for the row of the message's own text. take_relay_time relies on that mark to
  // tell it from the rows of attachments, and on this row being written before theirs.
  NV_TRY_VOID(conn.execute(
      "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, ?3, ?4, ?5, NULL)",
      {m.text, m.id, m.room, m.author, m.sent_at}));
  return {};
}

// The room, author and time are passed in for the search row alone; the attachment row holds only
// the message id, name and text.
expected<void, StoreError> add_attachment(Store& store, std::string_view message_id, std::string_view room,
                                          std::string_view author, std::int64_t sent_at,
                                          std::string_view name, const std::optional<std::string>& text) {
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO attachments (message_id, name, text) VALUES (?1, ?2, ?3)", {message_id, name, text}));
  // Without text there is nothing to search, but the attachment row above is kept so its name is
  // still listed.
  if (!text) return {};
  // The attachment's name goes in the file column, which marks the row as not being the message's
  // own text.
  NV_TRY_VOID(store.connection().execute(
      "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {*text, message_id, room, author, sent_at, name}));
  return {};
}

expected<void, StoreError> add_message_file(Store& store, std::string_view message_id,
                                            const std::vector<records::FileIn>& files) {
  // The order of the list matters: rowids grow with each insert and message_files reads by rowid,
  // so a file's place in the list becomes its index among the message's files.
  for (const records::FileIn& f : files) {
    NV_TRY_VOID(store.connection().execute(
        "INSERT INTO message_files (message_id, name, size, mime, file_ref, key, sha256) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        {message_id, f.name, static_cast<std::int64_t>(f.size), f.type, f.ref, f.key, f.sha256}));
  }
  return {};
}

expected<void, StoreError> add_mention(Store& store, std::string_view message_id,
                                       const std::vector<records::Mention>& mentions) {
  // The position in the list is stored as idx and read back as the order of mentions. It starts
  // from zero on each call, so a message's new list replaces the old one through delete_mentions
  // first instead of being added to it.
  for (std::size_t i = 0; i < mentions.size(); ++i) {
    const auto idx = static_cast<std::int64_t>(i);
    // A mention of a person is stored with a NULL agent_id, and that NULL is all that tells it
    // from a mention of an agent.
    if (const auto* p = std::get_if<records::Mention::Person>(&mentions[i].value)) {
      NV_TRY_VOID(store.connection().execute(
          "INSERT INTO mentions (message_id, idx, person, agent_id) VALUES (?1, ?2, ?3, NULL)",
          {message_id, idx, p->person}));
    } else {
      // An agent's mention also stores its person, which is why is_mentioned finds mentions of the
      // own agents as well.
      const auto& a = std::get<records::Mention::Agent>(mentions[i].value);
      NV_TRY_VOID(store.connection().execute(
          "INSERT INTO mentions (message_id, idx, person, agent_id) VALUES (?1, ?2, ?3, ?4)",
          {message_id, idx, a.person, a.agent}));
    }
  }
  return {};
}

expected<void, StoreError> delete_mentions(Store& store, std::string_view message_id) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM mentions WHERE message_id = ?1", {message_id}));
  return {};
}

// Empties a message but keeps its row, with id, room, author and sent time, so it still has a
// place in the room and still counts in the last sent time. The steps are separate statements and
// the first failure ends the call, so run it in a transaction that can undo the ones before.
expected<void, StoreError> delete_message_content(Store& store, std::string_view message_id) {
  Connection& conn = store.connection();
  NV_TRY_VOID(conn.execute("DELETE FROM message_files WHERE message_id = ?1", {message_id}));
  NV_TRY_VOID(conn.execute("DELETE FROM attachments WHERE message_id = ?1", {message_id}));
  NV_TRY_VOID(conn.execute("DELETE FROM reactions WHERE message_id = ?1", {message_id}));
  NV_TRY_VOID(delete_mentions(store, message_id));
  // Must go with the content: take_relay_time skips the search index for a deleted message because
  // no rows of it are left there.
  NV_TRY_VOID(conn.execute("DELETE FROM search WHERE message_id = ?1", {message_id}));
  NV_TRY_VOID(conn.execute("DELETE FROM search_files WHERE message_id = ?1", {message_id}));
  // first_text becomes an empty text and not NULL, so a reader sees a first text that is present
  // but empty.
  NV_TRY_VOID(conn.execute("UPDATE messages SET text = '', first_text = '', deleted = 1 WHERE id = ?1",
                           {message_id}));
  // A deletion keeps the rowid; without the move no later incremental
  // snapshot would carry it and a restore would bring the message back.
  return move_message_to_end(store, message_id);
}

// Gives the row a rowid one above the table's largest: in a table with rowids 1 to 9, moving row 4
// makes it 10. `key` is the message id for a message and the room for the other two, and `person`
// is used only by those two.
expected<void, StoreError> move_row_to_end(Store& store, MovedRow row, std::string_view key,
                                           std::string_view person) {
  Connection& conn = store.connection();
  // One literal statement a table: a table's name is never a parameter.
  switch (row) {
    case MovedRow::kMessage:
      // The largest rowid includes the row's own, so moving the row that is already last still
      // gives it a new number, from 9 to 10. Anything that has to notice the change by rowid
      // therefore sees it each time.
      NV_TRY_VOID(conn.execute(
          "UPDATE messages SET rowid = (SELECT MAX(rowid) FROM messages) + 1 WHERE id = ?1", {key}));
      break;
    case MovedRow::kReadPosition:
      // A read position is found by room and person together, so the same person's positions in
      // other rooms stay where they are.
      NV_TRY_VOID(conn.execute(
          "UPDATE seen SET rowid = (SELECT MAX(rowid) FROM seen) + 1 WHERE room = ?1 AND person = ?2",
          {key, person}));
      break;
    case MovedRow::kDisplayName:
      NV_TRY_VOID(conn.execute(
          "UPDATE profiles SET rowid = (SELECT MAX(rowid) FROM profiles) + 1 WHERE room = ?1 AND person = ?2",
          {key, person}));
      break;
  }
  // Runs after each kind of move, and also when no row matched, since the number of changed rows
  // is not looked at.
  return mark_rows_moved(store);
}

expected<void, StoreError> move_message_to_end(Store& store, std::string_view message_id) {
  return move_row_to_end(store, MovedRow::kMessage, message_id);
}

expected<bool, StoreError> put_reaction(Store& store, std::string_view message_id, std::string_view person,
                                        std::string_view emoji) {
  // One reaction a person and message: a second emoji replaces the first. The last WHERE skips the
  // update when the emoji is the same, so nothing is written and the result is false. Putting a
  // heart, a heart again and then a star gives true, false, true.
  NV_TRY(std::int64_t written,
         store.connection().execute("INSERT INTO reactions (message_id, person, emoji) VALUES (?1, ?2, ?3) "
                                    "ON CONFLICT(message_id, person) DO UPDATE SET emoji = excluded.emoji "
                                    "WHERE emoji IS NOT excluded.emoji",
                                    {message_id, person, emoji}));
  return written > 0;
}

// Replaces the sent time of a message with `at` and gives whether it changed. The time is held
// twice, in messages and in the search rows, and both have to move together or search would order
// the message by its old time.
expected<bool, StoreError> take_relay_time(Store& store, std::string_view message_id, std::int64_t at) {
  Connection& conn = store.connection();
  struct Held {
    std::int64_t sent_at = 0;
    bool deleted = false;
  };
  NV_TRY(auto held, conn.query_optional<Held>("SELECT sent_at, deleted FROM messages WHERE id = ?1",
                                              {message_id}, [](const Row& r) -> expected<Held, StoreError> {
                                                Held h;
                                                NV_TRY(h.sent_at, r.integer(0));
                                                NV_TRY(h.deleted, r.flag(1));
                                                return h;
                                              }));
  // An unknown id and an unchanged time both give false and write nothing, so repeating the call
  // with the same time is harmless and skips the search update.
  if (!held || held->sent_at == at) return false;
  // Done before the check for a deletion, so a deleted message's row takes the new time too.
  NV_TRY_VOID(conn.execute("UPDATE messages SET sent_at = ?1 WHERE id = ?2", {at, message_id}));
  // A deleted message has no search rows, and looking for them would read the whole index.
  if (held->deleted) return true;
  // The message's search rows are its text's and those added after it (its
  // files'). An own post reaches its place soon after it was written, so the
  // text's row is found reading back from the newest row (FTS5's content
  // table, by rowid; c1 message_id, c5 file), not through every row.
  NV_TRY_VOID(conn.execute(
      "UPDATE search SET sent_at = ?1 WHERE rowid >= (SELECT id FROM search_content WHERE c1 = ?2 "
      "AND c5 IS NULL ORDER BY id DESC LIMIT 1) AND message_id = ?2",
      {at, message_id}));
  return true;
}

// Gives the message the next arrival number and returns it: with the counter at 7 the message gets
// 7 and the counter becomes 8. The read and both updates need one transaction, or two callers
// could read the same number. Stamping a message again moves it to a later number, so readers that
// ask for arrivals after a mark see it once more.
expected<std::int64_t, StoreError> stamp_arrival(Store& store, std::string_view message_id) {
  Connection& conn = store.connection();
  NV_TRY(std::int64_t n, conn.query_one<std::int64_t>("SELECT next FROM arrived_counter WHERE id = 1", {},
                                                      [](const Row& r) { return r.integer(0); }));
  // Raised whether or not the message exists, so numbers may have gaps. Readers rely on the order
  // only.
  NV_TRY_VOID(conn.execute("UPDATE arrived_counter SET next = next + 1 WHERE id = 1"));
  NV_TRY_VOID(conn.execute("UPDATE messages SET arrived = ?1 WHERE id = ?2", {n, message_id}));
  return n;
}

expected<void, StoreError> add_resume(Store& store, std::string_view room, std::string_view id,
                                      std::int64_t at, std::string_view author) {
  // OR IGNORE makes a repeated resume harmless: a row that clashes with a unique key is skipped
  // and the first one stays with its time and author.
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR IGNORE INTO resumes (room, id, at, author) VALUES (?1, ?2, ?3, ?4)",
      {room, id, at, author}));
  return {};
}

namespace {

// This device's posts that the relay has taken but whose place reading has
// not reached yet: they carry this device's clock until it does. Only the
// own places from the room's read position on are looked at, through
// own_entries' key.
#define NV_UNPLACED_POSTS                                                      \
  " FROM own_entries WHERE room = ?1 AND post IS NOT NULL AND seq >= (SELECT " \
  "next_seq FROM room_sync WHERE room = ?1)"

// Appends the room's own posts that read at its end: those taken by the
// relay, in place order, then those still waiting in the order they were
// queued (found through the outbox, which holds every waiting post and
// little else).
expected<std::vector<StoredMessage>, StoreError> with_posts_at_end(const Store& store, std::string_view room,
                                                                   std::vector<StoredMessage> messages) {
  // The CTE gives each post a place: its seq when the relay has taken it, NULL when it comes from
  // the outbox. `place IS NULL` sorts 0 before 1, so posts at 12 and 15 come first and waiting
  // ones follow by outbox rowid. An outbox row counts only while its message is still waiting, so
  // a failed post stays in the list by sent time. CROSS JOIN keeps the few ids outside, so
  // messages are looked up by id and the room isn't read through.
  NV_TRY(
      std::vector<StoredMessage> at_end,
      store.connection().query_all<StoredMessage>(
          "WITH at_end (id, place) AS (SELECT post, seq" NV_UNPLACED_POSTS
          " UNION ALL SELECT local_id, NULL FROM outbox WHERE room = ?1 AND kind = "
          "'message') " NV_MESSAGE_COLUMNS
          " FROM at_end e CROSS JOIN messages m ON m.id = e.id LEFT JOIN outbox o ON o.local_id = m.id AND "
          "o.kind = 'message' WHERE m.room = ?1 AND (e.place IS NOT NULL OR m.delivery = 'waiting') ORDER BY "
          "e.place IS NULL, e.place, o.rowid, m.sent_at, m.id",
          {room}, read_message_row));
  messages.reserve(messages.size() + at_end.size());
  // Marks these posts so a caller can tell that their position comes from the order here and not
  // from sent_at, which is still this device's clock.
  for (StoredMessage& m : at_end) {
    m.at_end = true;
    messages.push_back(std::move(m));
  }
  return messages;
}

}  // namespace

// The whole room in reading order, deleted messages included: first the placed ones by sent time
// and id, then the own posts at the end. The two queries split the posts between them, so a change
// to what one leaves out has to be matched in the other, or posts would be missing or listed
// twice.
expected<std::vector<StoredMessage>, StoreError> room_messages(const Store& store, std::string_view room) {
  // NOT IN is never true once its list holds a NULL, so the `post IS NOT NULL` in
  // NV_UNPLACED_POSTS is needed to keep the list from coming back empty. For a room without a
  // room_sync row the comparison with next_seq is NULL, the list is empty and no message is left
  // out here.
  NV_TRY(std::vector<StoredMessage> messages,
         store.connection().query_all<StoredMessage>(
             NV_MESSAGE_COLUMNS NV_MESSAGE_FROM
             " WHERE m.room = ?1 AND m.delivery != 'waiting' AND m.id NOT IN (SELECT post" NV_UNPLACED_POSTS
             ") ORDER BY m.sent_at, m.id",
             {room}, read_message_row));
  return with_posts_at_end(store, room, std::move(messages));
}

// The part of room_messages with `from` <= sent_at < `before`; a missing bound is open on that
// side. Stretches that share a bound fit together: 100 to 200 and 200 to 300 give a message sent
// at 200 once, in the second.
expected<std::vector<StoredMessage>, StoreError> room_messages_between(const Store& store,
                                                                       std::string_view room,
                                                                       std::optional<std::int64_t> from,
                                                                       std::optional<std::int64_t> before) {
  NV_TRY(std::vector<StoredMessage> messages,
         store.connection().query_all<StoredMessage>(
             NV_MESSAGE_COLUMNS NV_MESSAGE_FROM
             " WHERE m.room = ?1 AND m.sent_at >= ?2 AND m.sent_at < ?3 AND m.delivery != 'waiting' AND m.id "
             "NOT IN (SELECT post" NV_UNPLACED_POSTS ") ORDER BY m.sent_at, m.id",
             {room, from.value_or(std::numeric_limits<std::int64_t>::min()),
              before.value_or(std::numeric_limits<std::int64_t>::max())},
             read_message_row));
  // A stretch with an upper bound stops short of the room's end, so the posts that read there are
  // added only when `before` is missing. Otherwise each earlier stretch would repeat them.
  if (before) return messages;
  return with_posts_at_end(store, room, std::move(messages));
}

// Finds the `from` for a stretch of `count` messages that ends at `before`. With messages at 10,
// 20, 30 and 40, a `before` of 40 and a count of 2, the offset of 1 gives 20, and
// room_messages_between from 20 to 40 reads 20 and 30. None means there are fewer than `count`.
// Deleted messages are not counted, and others sent at the same time as the bound come along, so a
// stretch can hold more than `count`.
expected<std::optional<std::int64_t>, StoreError> room_stretch_start(const Store& store,
                                                                     std::string_view room,
                                                                     std::optional<std::int64_t> before,
                                                                     std::size_t count) {
  // No messages wanted: the start is the end itself, so the stretch is empty. It also keeps the
  // `count - 1` below from wrapping round.
  if (count == 0) return before ? before : std::numeric_limits<std::int64_t>::max();
  return store.connection().query_optional<std::int64_t>(
      "SELECT sent_at FROM messages WHERE room = ?1 AND deleted = 0 AND delivery != 'waiting' AND sent_at < "
      "?2 AND id NOT IN (SELECT post" NV_UNPLACED_POSTS ") ORDER BY sent_at DESC LIMIT 1 OFFSET ?3",
      {room, before.value_or(std::numeric_limits<std::int64_t>::max()),
       static_cast<std::int64_t>(std::min<std::size_t>(count, 1'000'000'000) - 1)},
      [](const Row& r) { return r.integer(0); });
}

// The mirror of room_stretch_start, reading forward: the sent time of the message numbered `count`
// from `from` on. With messages at 10, 20, 30 and 40, a `from` of 20 and a count of 2 give 30.
// That is the last message's own time, while the upper bound of room_messages_between is
// exclusive. None means fewer than `count` are there.
expected<std::optional<std::int64_t>, StoreError> room_stretch_end(const Store& store, std::string_view room,
                                                                   std::optional<std::int64_t> from,
                                                                   std::size_t count) {
  // Returns before the offset is worked out, as `count - 1` would wrap round for zero. None here
  // looks the same as too few messages.
  if (count == 0) return std::optional<std::int64_t>{};
  return store.connection().query_optional<std::int64_t>(
      "SELECT sent_at FROM messages WHERE room = ?1 AND deleted = 0 AND delivery != 'waiting' AND sent_at >= "
      "?2 AND id NOT IN (SELECT post" NV_UNPLACED_POSTS ") ORDER BY sent_at LIMIT 1 OFFSET ?3",
      {room, from.value_or(std::numeric_limits<std::int64_t>::min()),
       static_cast<std::int64_t>(std::min<std::size_t>(count, 1'000'000'000) - 1)},
      [](const Row& r) { return r.integer(0); });
}

// Gives none alike for an unknown id, a message of another room, a deleted one and a hidden one,
// so the caller can't tell these apart.
expected<std::optional<StoredMessage>, StoreError> visible_room_message(const Store& store,
                                                                        std::string_view room,
                                                                        std::string_view id) {
  // Joined once and kept. The shared condition needs the alias m that NV_MESSAGE_FROM sets, and
  // its own parentheses let the NOT in front cover all of it.
  static const std::string sql = std::string(NV_MESSAGE_COLUMNS NV_MESSAGE_FROM
                                             " WHERE m.id = ?1 AND m.room = ?2 AND m.deleted = 0 AND NOT ") +
                                 std::string(hidden_message_condition());
  return store.connection().query_optional<StoredMessage>(sql, {id, room}, read_message_row);
}

// The result runs from newest to oldest, the reverse of room_messages. It goes by sent time alone:
// waiting and not yet placed posts are neither left out nor marked at_end.
expected<std::vector<StoredMessage>, StoreError> newest_visible_room_messages(
    const Store& store, std::string_view room, std::size_t limit, const std::vector<std::string>& left_out) {
  if (limit == 0) return std::vector<StoredMessage>{};
  static const std::string sql =
      std::string(
          NV_MESSAGE_COLUMNS NV_MESSAGE_FROM
          " WHERE m.room = ?1 AND m.deleted = 0 AND m.id NOT IN (SELECT value FROM json_each(?2)) AND NOT ") +
      std::string(hidden_message_condition()) + " ORDER BY m.sent_at DESC, m.id DESC LIMIT ?3";
  // The ids travel as one JSON text that json_each opens up, so the statement stays the same for
  // any number of them. An empty list becomes an empty array and leaves nothing out.
  json::Array ids;
  for (const std::string& id : left_out) ids.emplace_back(id);
  const std::string ids_text = json::write(json::Value(std::move(ids)));
  // The limit is capped at a million before the cast, which also keeps a huge value from turning
  // negative.
  return store.connection().query_all<StoredMessage>(
      sql, {room, ids_text, static_cast<std::int64_t>(std::min<std::size_t>(limit, 1'000'000))},
      read_message_row);
}

expected<std::optional<StoredMessage>, StoreError> arrived_message(const Store& store, std::string_view id) {
  // The added m.arrived is column 14, past what read_message_row takes, so it doesn't reach the
  // result. A message without an arrival number gives none. One by an unaccepted author is still
  // given, with its text empty.
  return store.connection().query_optional<StoredMessage>(
      NV_MESSAGE_COLUMNS ", m.arrived" NV_MESSAGE_FROM
                         " WHERE m.id = ?1 AND m.arrived IS NOT NULL AND m.deleted = 0",
      {id}, read_message_row);
}

expected<std::optional<std::int64_t>, StoreError> last_arrived(const Store& store) {
  // MAX skips NULLs, so messages that were never stamped don't matter, and none means that no
  // message has an arrival number. Deleted messages count.
  return store.connection().query_one<std::optional<std::int64_t>>(
      "SELECT MAX(arrived) FROM messages", {}, [](const Row& r) { return r.opt_integer(0); });
}

expected<std::vector<MentionRow>, StoreError> message_mentions(const Store& store,
                                                               std::string_view message_id) {
  // Empty both for a message without mentions and for one by an unaccepted author. The rows
  // themselves stay stored and show again once the device is accepted.
  return store.connection().query_all<MentionRow>(
      "SELECT m.idx, m.person, m.agent_id FROM mentions m WHERE m.message_id = ?1" NV_NOT_HIDDEN
      " ORDER BY m.idx",
      {message_id}, [](const Row& r) -> expected<MentionRow, StoreError> {
        MentionRow row;
        NV_TRY(row.idx, r.integer(0));
        NV_TRY(row.person, r.text(1));
        NV_TRY(row.agent_id, r.opt_text(2));
        return row;
      });
}

expected<std::vector<ReactionRow>, StoreError> message_reactions(const Store& store,
                                                                 std::string_view message_id) {
  // put_reaction keeps one row a person, so ordering by person is enough for a fixed order. No
  // hidden test is made here; a caller that must not show reactions of a hidden message has to ask
  // is_message_hidden.
  return store.connection().query_all<ReactionRow>(
      "SELECT person, emoji FROM reactions WHERE message_id = ?1 ORDER BY person", {message_id},
      [](const Row& r) -> expected<ReactionRow, StoreError> {
        ReactionRow row;
        NV_TRY(row.person, r.text(0));
        NV_TRY(row.emoji, r.text(1));
        return row;
      });
}

expected<std::vector<MessageFile>, StoreError> message_files(const Store& store,
                                                             std::string_view message_id) {
  // Rowid order is the order add_message_file wrote them in. Files of a hidden message are given
  // too, which message_details relies on to check their names. The 0 is the column where the
  // file's fields begin.
  return store.connection().query_all<MessageFile>(
      "SELECT name, size, mime, file_ref, key, sha256 FROM message_files WHERE message_id = ?1 ORDER BY "
      "rowid",
      {message_id}, [](const Row& r) { return read_message_file(r, 0); });
}

// The room's ids are gathered once through the (room, sent_at) index rather
// than each file's message being looked up by id: those lookups land all
// over the id index of every room and, past the page cache, each one costs
// a page read and its decryption.
expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError> room_message_files(
    const Store& store, std::string_view room) {
  // The message id comes first in each row, as the rows are grouped by it. Hidden messages are not
  // left out, the same as in message_files.
  return query_files_by_message(
      store.connection(),
      "SELECT mf.message_id, mf.name, mf.size, mf.mime, mf.file_ref, mf.key, mf.sha256 FROM message_files mf "
      "WHERE mf.message_id IN (SELECT id FROM messages WHERE room = ?1) ORDER BY mf.rowid",
      {room});
}

// NV_NOT_HIDDEN's own lookup of the message by id is left out: the joined
// row already names the author (and the id lookups cost page reads, as above).
expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError> room_message_mentions(
    const Store& store, std::string_view room) {
  // CROSS JOIN makes SQLite read the room's messages first and look up the mentions of each,
  // instead of starting from the mentions of all rooms.
  return query_mentions_by_message(
      store.connection(),
      "SELECT m.message_id, m.idx, m.person, m.agent_id FROM messages mm CROSS JOIN mentions m ON "
      "m.message_id = mm.id WHERE mm.room = ?1 AND NOT EXISTS (SELECT 1 FROM unaccepted_devices u WHERE "
      "u.identity = mm.author) ORDER BY m.message_id, m.idx",
      {room});
}

expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError> messages_files(
    const Store& store, const std::vector<std::string>& message_ids) {
  // The ids go in as one JSON list, so any number of them fits one parameter. IN only tests
  // membership, so an id given twice doesn't double its files, and an unknown id adds no rows.
  return query_files_by_message(
      store.connection(),
      "SELECT message_id, name, size, mime, file_ref, key, sha256 FROM message_files WHERE message_id IN "
      "(SELECT value FROM json_each(?1)) ORDER BY rowid",
      {json_text_list(message_ids)});
}

expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError> messages_mentions(
    const Store& store, const std::vector<std::string>& message_ids) {
  // Uses NV_NOT_HIDDEN, as no messages row is joined here to name the author. Mentions by an
  // unaccepted device are thus left out, as in message_mentions.
  return query_mentions_by_message(
      store.connection(),
      "SELECT m.message_id, m.idx, m.person, m.agent_id FROM mentions m WHERE m.message_id IN (SELECT value "
      "FROM json_each(?1))" NV_NOT_HIDDEN " ORDER BY m.message_id, m.idx",
      {json_text_list(message_ids)});
}

expected<std::vector<ResumeRow>, StoreError> room_resumes(const Store& store, std::string_view room) {
  // Ordered by time and then id, so resumes with the same time keep a fixed order. The author is
  // read as optional because the column may be NULL.
  return store.connection().query_all<ResumeRow>(
      "SELECT id, author, at FROM resumes WHERE room = ?1 ORDER BY at, id", {room},
      [](const Row& r) -> expected<ResumeRow, StoreError> {
        ResumeRow row;
        NV_TRY(row.id, r.text(0));
        NV_TRY(row.author, r.opt_text(1));
        NV_TRY(row.at, r.integer(2));
        return row;
      });
}

expected<bool, StoreError> is_mentioned(const Store& store, std::string_view message_id) {
  NV_TRY(auto own, own_identity(store));
  // Without an identity of its own the store has nobody to be mentioned, which is an answer and
  // not an error.
  if (!own) return false;
  // Compares the person part of the own identity, so a mention counts on each of the person's
  // devices, and so does one of the person's agents. Mentions by an unaccepted author don't count.
  NV_TRY(auto row, store.connection().query_optional<std::int64_t>(
                       "SELECT 1 FROM mentions m WHERE m.message_id = ?1 AND m.person = ?2" NV_NOT_HIDDEN,
                       {message_id, std::string(proto::person_of(own->identity))},
                       [](const Row& r) { return r.integer(0); }));
  return row.has_value();
}

expected<bool, StoreError> has_waiting_post(const Store& store, std::int64_t now) {
  // A post counts while the relay has given it no place, it hasn't failed and its waiting time is
  // still ahead. The comparison is strict: with `now` at 1000, a waiting_until of 1000 is over and
  // 1001 still counts.
  return store.connection().query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM outbox WHERE accepted_seq IS NULL AND failed_reason IS NULL AND "
      "waiting_until IS "
      "NOT NULL AND waiting_until > ?1)",
      {now}, [](const Row& r) { return r.flag(0); });
}

expected<std::optional<std::string>, StoreError> profile_name_in_room_for_check(const Store& store,
                                                                                std::string_view room,
                                                                                std::string_view person) {
  NV_TRY(auto name, store.connection().query_optional<std::string>(
                        "SELECT name FROM profiles WHERE room = ?1 AND person = ?2", {room, person},
                        [](const Row& r) { return r.text(0); }));
  // An empty profile name is treated like a missing one, so the person's nickname is used instead.
  // The result can still be none, which message_details skips.
  if (name && !name->empty()) return name;
  return person_nickname(store, person);
}

}  // namespace nolvane::core::store
