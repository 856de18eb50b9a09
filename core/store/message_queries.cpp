/*
 * Answers read-only questions about stored messages, each through one or a few SELECT statements
 * on the store's connection. kHiddenSql is the shared test for a hidden message: the id list and
 * the single-message check are built on it, and other readers get it through
 * hidden_message_condition. Statements that only care about unaccepted authors spell that test out
 * themselves, so a change to the rule has to be made in each of them. message_details is the one
 * function that gathers results from several readers and hands them to the message checks.
 */
#include "core/store/message_queries.h"

#include <fmt/format.h>

#include <limits>

#include "core/checks/message_checks.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/messages.h"
#include "core/store/queries.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

// The outer query must name the messages table m. The outer parentheses matter because callers put
// AND or AND NOT in front: without them NOT would bind to the first half of the OR only.
constexpr std::string_view kHiddenSql =
    "(m.hidden_suspicious != 0 OR EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author))";

}  // namespace

// The view points at a string literal, so it stays valid for the whole run and may be kept or
// copied into static statements.
std::string_view hidden_message_condition() { return kHiddenSql; }

// length() of a text counts characters; octet_length counts its UTF-8 bytes.
const std::string_view kRoomTextBytesSql =
    "SELECT room, SUM(bytes) FROM ("
    "SELECT room, octet_length(text) + COALESCE(octet_length(first_text), 0) AS bytes "
    "FROM messages WHERE deleted = 0 "
    "UNION ALL "
    "SELECT m.room, octet_length(a.text) FROM attachments a JOIN messages m ON m.id = a.message_id "
    "WHERE m.deleted = 0 AND a.text IS NOT NULL"
    ") GROUP BY room";

// The bound is the later of the last post by a person (or reviewed or
// edited) and the last resume, the smallest i64 (?2) without either.
const std::string_view kAutomaticPostsSql =
    "SELECT COUNT(*) FROM messages WHERE room = ?1 AND author_kind = 'agent' AND review = 'automatic' "
    "AND sent_at > MAX("
    "COALESCE((SELECT MAX(sent_at) FROM messages WHERE room = ?1 "
    "AND (author_kind = 'person' OR review IN ('reviewed', 'edited'))), ?2), "
    "COALESCE((SELECT MAX(at) FROM resumes WHERE room = ?1), ?2))";

// The columns of read_message_row, then the arrival number; an unaccepted
// author's text and first text are left out as the other readers do.
const std::string_view kArrivedAfterSql =
    "SELECT m.id, m.room, m.author, m.author_kind, m.sent_at, "
    "CASE WHEN EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author) THEN '' "
    "ELSE m.text END, "
    "m.review, m.reply_to, "
    "CASE WHEN EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = m.author) THEN NULL "
    "ELSE m.first_text END, "
    "m.deleted, m.needs_newer, m.hidden_suspicious, m.delivery, o.failed_reason, m.arrived "
    "FROM messages m LEFT JOIN outbox o ON o.local_id = m.id AND o.kind = 'message' "
    "WHERE m.arrived IS NOT NULL AND m.arrived > ?1 AND m.deleted = 0 ORDER BY m.arrived LIMIT ?2";

expected<std::optional<std::string>, StoreError> room_description(const Store& store, std::string_view room) {
  // Two layers of optional: the outer one is empty when the room has no name row, the inner one
  // when the row's description is NULL. Both end up as none for the caller.
  NV_TRY(auto row, store.connection().query_optional<std::optional<std::string>>(
                       "SELECT description FROM room_names WHERE room = ?1", {room},
                       [](const Row& r) { return r.opt_text(0); }));
  if (!row) return std::optional<std::string>{};
  return std::move(*row);
}

expected<std::vector<AttachmentRow>, StoreError> message_attachments(const Store& store,
                                                                     std::string_view message_id) {
  // An id that no message has counts as not hidden, so it goes on to the second query, which then
  // decides the result by the attachment rows alone.
  NV_TRY(bool hidden, is_message_hidden(store, message_id));
  if (hidden) return std::vector<AttachmentRow>{};
  return store.connection().query_all<AttachmentRow>(
      "SELECT name, text FROM attachments WHERE message_id = ?1 ORDER BY rowid", {message_id},
      read_attachment_row);
}

expected<std::optional<std::int64_t>, StoreError> last_sent_at(const Store& store) {
  // MAX without GROUP BY gives exactly one row even over an empty table, with NULL in it. That is
  // why this is query_one with an optional value, and none means there are no messages.
  return store.connection().query_one<std::optional<std::int64_t>>(
      "SELECT MAX(sent_at) FROM messages", {}, [](const Row& r) { return r.opt_integer(0); });
}

const std::string_view kRoomLastSentAtSql = "SELECT MAX(sent_at) FROM messages WHERE room = ?1";

expected<std::optional<std::int64_t>, StoreError> room_last_sent_at(const Store& store,
                                                                    std::string_view room) {
  return store.connection().query_one<std::optional<std::int64_t>>(
      std::string(kRoomLastSentAtSql), {room}, [](const Row& r) { return r.opt_integer(0); });
}

// The name index leads (CROSS JOIN keeps message_files outside): a room's
// own messages would be every row of a long room.
const std::string_view kRoomFilesNamedSql =
    "SELECT f.message_id, (SELECT COUNT(*) FROM message_files o WHERE o.message_id = f.message_id AND "
    "o.rowid < f.rowid), f.mime FROM message_files f CROSS JOIN messages m ON m.id = f.message_id "
    "WHERE f.name = ?2 AND m.room = ?1 AND m.deleted = 0 AND NOT EXISTS (SELECT 1 FROM unaccepted_devices u "
    "WHERE u.identity = m.author) ORDER BY m.sent_at, m.id, f.rowid";

expected<std::vector<NamedFile>, StoreError> room_files_named(const Store& store, std::string_view room,
                                                              std::string_view name) {
  // The subselect counts the message's files with a smaller rowid, which gives a place from zero:
  // with files at rowids 10, 14 and 20, the one at 14 gets 1. This is the order in which
  // message_files lists them, so the index can be used on that list.
  return store.connection().query_all<NamedFile>(kRoomFilesNamedSql, {room, name},
                                                 [](const Row& r) -> expected<NamedFile, StoreError> {
                                                   NamedFile out;
                                                   NV_TRY(out.message_id, r.text(0));
                                                   NV_TRY(const std::int64_t index, r.integer(1));
                                                   out.index = static_cast<std::uint32_t>(index);
                                                   NV_TRY(out.mime, r.text(2));
                                                   return out;
                                                 });
}

expected<std::vector<std::string>, StoreError> hidden_message_ids(const Store& store, std::string_view room) {
  // Built on the first call and reused afterwards; only the room changes, and it is bound as a
  // parameter.
  static const std::string sql =
      fmt::format("SELECT m.id FROM messages m WHERE m.room = ?1 AND m.deleted = 0 AND {}", kHiddenSql);
  return store.connection().query_all<std::string>(sql, {room}, read_id_row);
}

expected<bool, StoreError> is_message_hidden(const Store& store, std::string_view message_id) {
  // EXISTS always gives one row holding 0 or 1, so an unknown id reads as false instead of as a
  // missing row.
  static const std::string sql =
      fmt::format("SELECT EXISTS (SELECT 1 FROM messages m WHERE m.id = ?1 AND {})", kHiddenSql);
  return store.connection().query_one<bool>(sql, {message_id}, [](const Row& r) { return r.flag(0); });
}

expected<std::vector<RoomTextBytes>, StoreError> room_text_bytes(const Store& store) {
  return store.connection().query_all<RoomTextBytes>(kRoomTextBytesSql, {}, read_room_text_bytes_row);
}

expected<std::uint32_t, StoreError> automatic_posts_in_a_row(const Store& store, std::string_view room) {
  NV_TRY(std::int64_t count, store.connection().query_one<std::int64_t>(
                                 kAutomaticPostsSql, {room, std::numeric_limits<std::int64_t>::min()},
                                 [](const Row& r) { return r.integer(0); }));
  // Checked before the cast below, which would otherwise wrap a larger count round to a small one.
  if (count < 0 || count > std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
    return unexpected(StoreError::corrupt(
        fmt::format("room {} holds more automatic agent posts in a row than fit a count", room)));
  }
  return static_cast<std::uint32_t>(count);
}

expected<bool, StoreError> message_details(const Store& store, const StoredMessage& message) {
  std::vector<std::string> parts;
  // The name is looked up by the person part of the author's identity, since profiles are kept by
  // person and not by device.
  NV_TRY(auto name,
         profile_name_in_room_for_check(store, message.room, std::string(proto::person_of(message.author))));
  // An author without a known name adds no part at all, so the text may be the first part.
  if (name) parts.push_back(std::move(*name));
  parts.push_back(message.text);
  NV_TRY(auto attachments, message_attachments(store, message.id));
  // The rows are local to this call, so their strings are moved out. An attachment stored without
  // text still has its name checked.
  for (auto& attachment : attachments) {
    parts.push_back(std::move(attachment.name));
    if (attachment.text) parts.push_back(std::move(*attachment.text));
  }
  // message_files has no hidden test of its own, so the file names of a hidden message are checked
  // although its attachments are not.
  NV_TRY(auto files, message_files(store, message.id));
  for (auto& file : files) parts.push_back(std::move(file.name));
  // True means the checks found something, not that the message passed.
  return !checks::check_message_parts(parts).empty();
}

expected<std::vector<ArrivedMessage>, StoreError> messages_arrived_after(const Store& store,
                                                                         std::int64_t after,
                                                                         std::size_t limit) {
  // SQLite reads a negative LIMIT as none at all.
  const auto bound = static_cast<std::int64_t>(
      std::min<std::size_t>(limit, static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())));
  return store.connection().query_all<ArrivedMessage>(
      kArrivedAfterSql, {after, bound}, [](const Row& r) -> expected<ArrivedMessage, StoreError> {
        ArrivedMessage out;
        // read_message_row takes columns 0 to 13, so the arrival number must stay at 14. A column
        // added to the row reader has to be added to kArrivedAfterSql before m.arrived, and the
        // index here moved with it.
        NV_TRY(out.message, read_message_row(r));
        NV_TRY(out.arrived, r.integer(14));
        return out;
      });
}

expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError> mentions_arrived_between(
    const Store& store, std::int64_t after, std::int64_t up_to) {
  // The range leaves out `after` and includes `up_to`, so ranges that follow each other neither
  // overlap nor leave a gap: 10 to 15 takes arrivals 11 to 15, and the next starts from 15.
  return query_mentions_by_message(
      store.connection(),
      "SELECT m.message_id, m.idx, m.person, m.agent_id FROM messages msg JOIN mentions m ON m.message_id = "
      "msg.id WHERE msg.arrived IS NOT NULL AND msg.arrived > ?1 AND msg.arrived <= ?2 AND msg.deleted = 0 "
      "AND NOT EXISTS (SELECT 1 FROM unaccepted_devices u WHERE u.identity = msg.author) "
      "ORDER BY m.message_id, m.idx",
      {after, up_to});
}

expected<std::optional<std::int64_t>, StoreError> last_arrived_before(const Store& store,
                                                                      std::int64_t before) {
  // Sent order and arrival order can differ, so this is a maximum over the matching rows, not the
  // arrival of the latest sent one. With a message sent at 100 that arrived as 7 and one sent at
  // 120 that arrived as 5, a `before` of 150 gives 7. Deleted messages count too.
  return store.connection().query_one<std::optional<std::int64_t>>(
      "SELECT MAX(arrived) FROM messages WHERE arrived IS NOT NULL AND sent_at < ?1", {before},
      [](const Row& r) { return r.opt_integer(0); });
}

}  // namespace nolvane::core::store
