// Kept-file state: keep marks, gone marks, failures, asks, and search rows
// for the text of kept copies.
#include "core/store/kept_files.h"

#include <fmt/format.h>

#include "base/encoding.h"
#include "base/unicode.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/queries.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "crypto/secret.h"

namespace nolvane::core::store {
namespace {

// Only `name` is folded to lower case, so `suffix` must be given in lower case. "README.MD"
// matches ".md", but no name would match a suffix of ".MD".
bool ends_with_ascii_ci(std::string_view name, std::string_view suffix) {
  if (name.size() < suffix.size()) return false;
  const auto tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    char c = tail[i];
    // Folds A to Z by hand, so the result does not depend on the locale and the bytes of non-ASCII
    // characters are compared as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// 32 bytes are 64 hex digits, so any other length is turned down before decoding. Callers get no
// value and not an error, and must test for it.
std::optional<Bytes> hex32(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  return hex_decode(text);
}

// A kept copy outweighs the gone mark. A row with both set reads as Kept, and after drop_kept_file
// clears kept_at the same row reads as Gone. The column numbers are parameters because the queries
// place the two columns differently.
expected<KeepState, StoreError> keep_state_of(const Row& r, int kept_col, int gone_col) {
  NV_TRY(auto kept_at, r.opt_integer(kept_col));
  NV_TRY(bool gone, r.flag(gone_col));
  if (kept_at) return KeepState{KeepState::Kept{*kept_at}};
  if (gone) return KeepState{KeepState::Gone{}};
  return KeepState{KeepState::NotKept{}};
}

// One file of one message that still lacks a search row. The author and sending time come from the
// message, since the search row stores them too; key and hash are still hex text here.
struct ToIndex {
  std::string message_id, name, mime, key, sha256, author;
  std::int64_t size = 0, sent_at = 0;
};

}  // namespace

// Either the type or the name is enough: "notes.MD" sent as application/octet-stream counts as
// text. The type prefix is compared with case, the endings without. A file of exactly the maximum
// size still passes.
bool is_searchable_file(std::string_view name, std::string_view mime, std::int64_t size) {
  const bool text = mime.starts_with("text/") || ends_with_ascii_ci(name, ".md") ||
                    ends_with_ascii_ci(name, ".markdown") || ends_with_ascii_ci(name, ".txt");
  return text && size <= kMaxSearchableFileSize;
}

// Sets the kept mark first and adds the text to the search afterwards. A failure of the mark or of
// the row query is returned, while a failure during indexing only becomes a reason on the file. It
// opens no transaction of its own.
expected<void, StoreError> mark_file_kept(Store& store, std::string_view room, std::string_view file_ref,
                                          std::int64_t at, const KeptCopyReader& read_copy) {
  Connection& conn = store.connection();
  // One ref can hang on several messages, so all its rows in this room change together, while the
  // same ref in other rooms is untouched. Clearing the failure columns lets a later failure start
  // from zero.
  NV_TRY_VOID(conn.execute(
      "UPDATE message_files SET kept_at = ?3, gone = 0, keep_failed_reason = NULL, keep_next_at = NULL, "
      "keep_fail_count = 0 WHERE file_ref = ?2 AND message_id IN (SELECT id FROM messages WHERE room = ?1)",
      {room, file_ref, at}));

  // Files that already have a search_files row are left out, so calling this again adds no second
  // search entry. The rows are collected before the loop starts, because the loop itself inserts
  // into search_files.
  NV_TRY(auto rows,
         conn.query_all<ToIndex>(
             "SELECT mf.message_id, mf.name, mf.mime, mf.size, mf.key, mf.sha256, m.author, m.sent_at "
             "FROM message_files mf JOIN messages m ON m.id = mf.message_id "
             "WHERE m.room = ?1 AND mf.file_ref = ?2 "
             "AND NOT EXISTS (SELECT 1 FROM search_files sf WHERE sf.file_ref = mf.file_ref AND "
             "sf.message_id = mf.message_id)",
             {room, file_ref}, [](const Row& r) -> expected<ToIndex, StoreError> {
               ToIndex t;
               NV_TRY(t.message_id, r.text(0));
               NV_TRY(t.name, r.text(1));
               NV_TRY(t.mime, r.text(2));
               NV_TRY(t.size, r.integer(3));
               NV_TRY(t.key, r.text(4));
               NV_TRY(t.sha256, r.text(5));
               NV_TRY(t.author, r.text(6));
               NV_TRY(t.sent_at, r.integer(7));
               return t;
             }));

  // As a lambda, every early return in here, those inside NV_TRY_VOID included, ends up in
  // `indexed` below and does not leave mark_file_kept.
  auto index = [&]() -> expected<void, StoreError> {
    for (const auto& row : rows) {
      // Skipped before the key is decoded, so a damaged key on a picture, say, does not count as a
      // search failure.
      if (!is_searchable_file(row.name, row.mime, row.size)) continue;
      auto key = hex32(row.key);
      auto hash = hex32(row.sha256);
      // An error ends the loop for the remaining rows as well. Rows indexed before it stay, and a
      // later call picks up the others, since they still have no search_files row.
      if (!key || !hash)
        return unexpected(StoreError::corrupt(fmt::format("the key or hash of {} is damaged", row.name)));
      KeptCopyRead read = read_copy(room, file_ref, *key, *hash, row.size);
      // Done before the result is looked at, so none of the returns and skips below can leave the
      // decoded key behind.
      crypto::wipe(*key);  // the file key is a secret
      // A missing copy is not treated as a failure: the file keeps its kept mark, gets no search
      // row, and no reason is noted.
      if (std::holds_alternative<KeptCopyRead::Missing>(read.value)) continue;
      if (const auto* refused = std::get_if<KeptCopyRead::PathRefused>(&read.value)) {
        return unexpected(StoreError::corrupt(refused->text));
      }
      if (const auto* open = std::get_if<KeptCopyRead::OpenFailed>(&read.value)) {
        return unexpected(StoreError::system(
            fmt::format("the kept copy of {} could not be opened to search it: {}", row.name, open->cause)));
      }
      if (const auto* failed = std::get_if<KeptCopyRead::ReadFailed>(&read.value)) {
        return unexpected(StoreError::system(
            fmt::format("the kept copy of {} could not be read to search it: {}", row.name, failed->cause)));
      }
      // std::get throws when the variant holds something else, so a new outcome in KeptCopyRead
      // needs its own branch above this line.
      const Bytes& plain = std::get<Bytes>(read.value);
      // Content that is not UTF-8 is passed over without a reason, even when its name or type says
      // text. It gets no search_files row, so the next call reads it again.
      if (!is_valid_utf8(to_string(plain))) continue;
      NV_TRY_VOID(
          conn.execute("INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, "
                       "?3, ?4, ?5, ?6)",
                       {std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()),
                        row.message_id, room, row.author, row.sent_at, row.name}));
      // last_insert_rowid has to be read directly after the insert into search, before another
      // insert changes it. This link is how drop_kept_file finds the search row again.
      NV_TRY_VOID(
          conn.execute("INSERT INTO search_files (file_ref, message_id, search_rowid) VALUES (?1, ?2, ?3)",
                       {file_ref, row.message_id, conn.last_insert_rowid()}));
    }
    return {};
  };
  // By now the kept mark is written, so a search problem must not make the call fail. Success
  // leaves the reason at NULL, as the first update set it.
  if (auto indexed = index(); !indexed) {
    // The file is kept all the same; the reason says why search misses it.
    const std::string reason =
        fmt::format("kept, but its text could not be read for search: {}", indexed.error().message());
    // The reason goes on all rows of the ref in this room, including those indexed without
    // trouble. Count and next time stay clear, and as kept_at is set, due_message_files does not
    // pick the file up.
    NV_TRY_VOID(
        conn.execute("UPDATE message_files SET keep_failed_reason = ?3 WHERE file_ref = ?2 AND message_id IN "
                     "(SELECT id FROM messages WHERE room = ?1)",
                     {room, file_ref, reason}));
  }
  return {};
}

// Clears the kept mark and takes the text out of the search; the gone mark and the failure columns
// stay. A file that was kept without later failures therefore falls due again at once, unless it
// is gone or its message deleted.
expected<void, StoreError> drop_kept_file(Store& store, std::string_view room, std::string_view file_ref) {
  Connection& conn = store.connection();
  NV_TRY_VOID(
      conn.execute("UPDATE message_files SET kept_at = NULL WHERE file_ref = ?2 AND message_id IN "
                   "(SELECT id FROM messages WHERE room = ?1)",
                   {room, file_ref}));
  // The row ids must be read before the search_files rows go, because those rows hold the link to
  // the search entries.
  NV_TRY(auto rowids,
         conn.query_all<std::int64_t>(
             "SELECT sf.search_rowid FROM search_files sf JOIN messages m ON m.id = sf.message_id "
             "WHERE m.room = ?1 AND sf.file_ref = ?2",
             {room, file_ref}, [](const Row& r) { return r.integer(0); }));
  for (std::int64_t rowid : rowids) NV_TRY_VOID(conn.execute("DELETE FROM search WHERE rowid = ?1", {rowid}));
  // The links have to go along with the search rows. If they stayed, mark_file_kept would take the
  // file for indexed and leave its text out of the search when it is kept again.
  NV_TRY_VOID(
      conn.execute("DELETE FROM search_files WHERE file_ref = ?1 AND message_id IN (SELECT id FROM messages "
                   "WHERE room = ?2)",
                   {file_ref, room}));
  return {};
}

// Leaves kept_at alone, so a file with a kept copy still reads as Kept. For the others the mark
// ends the attempts, since due_message_files skips gone files; mark_file_kept takes it off again.
expected<void, StoreError> mark_file_gone(Store& store, std::string_view room, std::string_view file_ref) {
  NV_TRY_VOID(
      store.connection().execute("UPDATE message_files SET gone = 1 WHERE file_ref = ?2 AND message_id IN "
                                 "(SELECT id FROM messages WHERE room = ?1)",
                                 {room, file_ref}));
  return {};
}

expected<KeepState, StoreError> file_keep_state(const Store& store, std::string_view room,
                                                std::string_view file_ref) {
  // When several messages carry the ref, the row with the lowest rowid decides. A ref unknown in
  // the room reads as NotKept, not as an error.
  NV_TRY(auto state,
         store.connection().query_optional<KeepState>(
             "SELECT mf.kept_at, mf.gone FROM message_files mf JOIN messages m ON m.id = mf.message_id "
             "WHERE m.room = ?1 AND mf.file_ref = ?2 ORDER BY mf.rowid LIMIT 1",
             {room, file_ref}, [](const Row& r) { return keep_state_of(r, 0, 1); }));
  return state.value_or(KeepState{KeepState::NotKept{}});
}

// As room_message_files, the room's ids come through the (room, sent_at)
// index, not one id lookup per file.
expected<std::map<std::string, KeepState, std::less<>>, StoreError> room_file_keep_states(
    const Store& store, std::string_view room) {
  std::map<std::string, KeepState, std::less<>> states;
  // The rowid order matters: it makes the first row seen for a ref the same one file_keep_state
  // picks, so both give the same state.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT mf.file_ref, mf.kept_at, mf.gone FROM message_files mf "
      "WHERE mf.message_id IN (SELECT id FROM messages WHERE room = ?1) ORDER BY mf.rowid",
      {room}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string ref, r.text(0));
        if (states.contains(ref)) return true;  // the first row speaks for the ref
        NV_TRY(KeepState state, keep_state_of(r, 1, 2));
        states.emplace(std::move(ref), std::move(state));
        return true;
      }));
  return states;
}

// Collects a room's files and their keep states in one pass. A ref attached to two messages
// appears under both in by_message but has a single entry in keep_states.
expected<RoomFiles, StoreError> room_files_with_keep_states(const Store& store, std::string_view room) {
  RoomFiles files;
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT mf.message_id, mf.name, mf.size, mf.mime, mf.file_ref, mf.key, mf.sha256, mf.kept_at, mf.gone "
      "FROM message_files mf WHERE mf.message_id IN (SELECT id FROM messages WHERE room = ?1) "
      "ORDER BY mf.rowid",
      {room}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string message, r.text(0));
        // read_message_file takes its columns starting at 1, and the keep columns follow at 7 and
        // 8. The order of the SELECT and these numbers must change together.
        NV_TRY(MessageFile f, read_message_file(r, 1));
        if (!files.keep_states.contains(f.file_ref)) {  // the first row speaks for the ref
          NV_TRY(KeepState state, keep_state_of(r, 7, 8));
          files.keep_states.emplace(f.file_ref, std::move(state));
        }
        // The move has to come last, because the block above still reads f.file_ref and puts a
        // copy of it in the map.
        files.by_message[std::move(message)].push_back(std::move(f));
        return true;
      }));
  return files;
}

// Takes two queries, because the row that decides a ref's state may belong to a message not asked
// for. If messages 1 and 9 share a ref and only 9 is wanted, the state still comes from the row of
// 1 when that has the lower rowid.
expected<RoomFiles, StoreError> messages_files_with_keep_states(const Store& store, std::string_view room,
                                                                const std::vector<std::string>& message_ids) {
  RoomFiles files;
  std::vector<std::string> refs;
  // The ids are not checked against `room` here, so the caller should pass messages of that room.
  // A ref without a row in the room gets no entry in keep_states.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT mf.message_id, mf.name, mf.size, mf.mime, mf.file_ref, mf.key, mf.sha256 FROM message_files mf "
      "WHERE mf.message_id IN (SELECT value FROM json_each(?1)) ORDER BY mf.rowid",
      {json_text_list(message_ids)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string message, r.text(0));
        NV_TRY(MessageFile f, read_message_file(r, 1));
        refs.push_back(f.file_ref);
        files.by_message[std::move(message)].push_back(std::move(f));
        return true;
      }));
  // Without files there are no states to look up, so the second query is spared.
  if (refs.empty()) return files;
  // By ref, then each row's message looked up by id: the room's other files are not read.
  NV_TRY_VOID(store.connection().for_each_row(
      "SELECT mf.file_ref, mf.kept_at, mf.gone FROM message_files mf WHERE mf.file_ref IN (SELECT value FROM "
      "json_each(?2)) AND EXISTS (SELECT 1 FROM messages m WHERE m.id = mf.message_id AND m.room = ?1) "
      "ORDER BY mf.rowid",
      {room, json_text_list(refs)}, [&](const Row& r) -> expected<bool, StoreError> {
        NV_TRY(std::string ref, r.text(0));
        if (files.keep_states.contains(ref)) return true;  // the first row speaks for the ref
        NV_TRY(KeepState state, keep_state_of(r, 1, 2));
        files.keep_states.emplace(std::move(ref), std::move(state));
        return true;
      }));
  return files;
}

namespace {

// The columns every message-file-state reader selects, in read_file_state's order.
#define NV_FILE_STATE_SELECT                                                                    \
  "SELECT m.room, m.id, mf.name, mf.size, mf.mime, mf.file_ref, mf.key, mf.sha256, m.sent_at, " \
  "mf.kept_at, mf.gone, m.deleted, mf.keep_failed_reason, mf.keep_next_at, mf.keep_fail_count "
// Adjacent string literals are joined as they stand, so the space at the end keeps the clause that
// follows from running into "message_id". The SELECT part is separate because message_file_state
// needs a different join.
#define NV_FILE_STATE_COLUMNS \
  NV_FILE_STATE_SELECT "FROM message_files mf JOIN messages m ON m.id = mf.message_id "

// The numbers follow the column order of NV_FILE_STATE_SELECT. A column added or moved there must
// be matched here, and in the error text that names column 14.
expected<MessageFileState, StoreError> read_file_state(const Row& r) {
  MessageFileState f;
  NV_TRY(f.room, r.text(0));
  NV_TRY(f.message_id, r.text(1));
  NV_TRY(f.name, r.text(2));
  NV_TRY(f.size, r.integer(3));
  NV_TRY(f.mime, r.text(4));
  NV_TRY(f.file_ref, r.text(5));
  NV_TRY(f.key, r.text(6));
  NV_TRY(f.sha256, r.text(7));
  NV_TRY(f.sent_at, r.integer(8));
  NV_TRY(f.keep, keep_state_of(r, 9, 10));
  NV_TRY(f.deleted, r.flag(11));
  NV_TRY(f.keep_failed_reason, r.opt_text(12));
  NV_TRY(f.keep_next_at, r.opt_integer(13));
  NV_TRY(std::int64_t count, r.integer(14));
  // The check must come before the cast, which would wrap without notice: 4294967296 would become
  // 0 and -1 would become 4294967295. One bad row fails the whole query here, while
  // file_keep_failure reads such a count as 0.
  if (count < 0 || count > 0xFFFFFFFFll) {
    return unexpected(StoreError::corrupt(fmt::format(
        "column 14 (keep_fail_count) holds {}, out of range for an unsigned 32-bit number", count)));
  }
  f.keep_fail_count = static_cast<std::uint32_t>(count);
  return f;
}

}  // namespace

// Nothing is filtered: gone files and those of deleted messages are included, and a ref carried by
// two messages appears twice. The rowid settles the order of files sent at the same time.
expected<std::vector<MessageFileState>, StoreError> all_message_files(const Store& store) {
  return store.connection().query_all<MessageFileState>(
      NV_FILE_STATE_COLUMNS "ORDER BY m.room, m.sent_at, mf.rowid", {}, read_file_state);
}

// Takes the row of the earliest sent message, while file_keep_state goes by the lowest rowid, so
// the two can answer from different rows. A deleted message is still returned, with its flag set.
expected<std::optional<MessageFileState>, StoreError> message_file_state(const Store& store,
                                                                         std::string_view room,
                                                                         std::string_view file_ref) {
  // SQLite runs a CROSS JOIN in the order written, so the files stay the outer loop; with a plain
  // JOIN the planner would be free to swap the two tables.
  return store.connection().query_optional<MessageFileState>(
      // The files are not indexed by message: one pass over them, each match
      // finding its message by id, beats the room's messages each searching
      // the files.
      NV_FILE_STATE_SELECT
      "FROM message_files mf CROSS JOIN messages m ON m.id = mf.message_id "
      "WHERE mf.file_ref = ?2 AND m.room = ?1 ORDER BY m.sent_at, mf.rowid LIMIT 1",
      {room, file_ref}, read_file_state);
}

// A file is due when it is neither kept nor gone, its message is not deleted and no later attempt
// is set. With keep_next_at at 1000 it is due at 1000 but not at 999; NULL means it is due at
// once.
expected<std::vector<MessageFileState>, StoreError> due_message_files(const Store& store, std::int64_t now) {
  return store.connection().query_all<MessageFileState>(
      NV_FILE_STATE_COLUMNS
      "WHERE mf.kept_at IS NULL AND mf.gone = 0 AND m.deleted = 0 "
      "AND (mf.keep_next_at IS NULL OR mf.keep_next_at <= ?1) ORDER BY m.room, m.sent_at, mf.rowid",
      {now}, read_file_state);
}

#undef NV_FILE_STATE_COLUMNS
#undef NV_FILE_STATE_SELECT

expected<std::optional<KeepFailure>, StoreError> file_keep_failure(const Store& store, std::string_view room,
                                                                   std::string_view file_ref) {
  // The row may be absent, or present without a reason, hence an optional inside an optional. A
  // file that is kept can have a reason too, when its text could not be indexed.
  NV_TRY(auto row,
         store.connection().query_optional<std::optional<KeepFailure>>(
             "SELECT mf.keep_failed_reason, mf.keep_fail_count FROM message_files mf "
             "JOIN messages m ON m.id = mf.message_id\n"
             "WHERE m.room = ?1 AND mf.file_ref = ?2 ORDER BY mf.rowid LIMIT 1",
             {room, file_ref}, [](const Row& r) -> expected<std::optional<KeepFailure>, StoreError> {
               NV_TRY(auto reason, r.opt_text(0));
               // The reason alone decides whether there is a failure; without one the count is not
               // read at all.
               if (!reason) return std::optional<KeepFailure>{};
               NV_TRY(std::int64_t count, r.integer(1));
               // A count out of range reads as no earlier failures.
               const auto kept = (count < 0 || count > 0xFFFFFFFFll) ? 0u : static_cast<std::uint32_t>(count);
               return std::optional<KeepFailure>(KeepFailure{std::move(*reason), kept});
             }));
  // An unknown ref and a file without a failure look the same to the caller.
  if (!row) return std::optional<KeepFailure>{};
  return std::move(*row);
}

// The count is stored as given, not added to, so the caller passes the new total. All rows of the
// ref in this room get the same next time, which has to be on the same clock as the `now` of
// due_message_files.
expected<void, StoreError> note_file_keep_failure(Store& store, std::string_view room,
                                                  std::string_view file_ref, std::string_view reason,
                                                  std::int64_t next_at, std::uint32_t count) {
  NV_TRY_VOID(store.connection().execute(
      "UPDATE message_files SET keep_failed_reason = ?3, keep_next_at = ?4, keep_fail_count = ?5\n"
      "WHERE file_ref = ?2\n"
      "AND message_id IN (SELECT id FROM messages WHERE room = ?1)",
      {room, file_ref, reason, next_at, count}));
  return {};
}

expected<void, StoreError> ask_for_file(Store& store, std::string_view room, std::string_view file_ref,
                                        std::int64_t at) {
  // OR REPLACE means a repeated ask does not fail on a uniqueness conflict: the new time takes the
  // place of the old. Whether the ref belongs to a file in the room is not checked.
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR REPLACE INTO file_asks (room, file_ref, asked_at) VALUES (?1, ?2, ?3)",
      {room, file_ref, at}));
  return {};
}

// Clearing an ask that does not exist succeeds and changes nothing. mark_file_kept leaves asks
// alone, so an answered ask has to be cleared through this call.
expected<void, StoreError> clear_file_ask(Store& store, std::string_view room, std::string_view file_ref) {
  NV_TRY_VOID(store.connection().execute("DELETE FROM file_asks WHERE room = ?1 AND file_ref = ?2",
                                         {room, file_ref}));
  return {};
}

// Gives the pairs without their times and in no promised order, as the query does not sort.
expected<std::vector<std::pair<std::string, std::string>>, StoreError> file_asks(const Store& store) {
  return store.connection().query_all<std::pair<std::string, std::string>>(
      "SELECT room, file_ref FROM file_asks", {},
      [](const Row& r) -> expected<std::pair<std::string, std::string>, StoreError> {
        NV_TRY(std::string room, r.text(0));
        NV_TRY(std::string file_ref, r.text(1));
        return std::pair<std::string, std::string>(std::move(room), std::move(file_ref));
      });
}

// An empty optional means that nobody has asked for the file, or that the ask was cleared.
expected<std::optional<std::int64_t>, StoreError> file_asked_at(const Store& store, std::string_view room,
                                                                std::string_view file_ref) {
  return store.connection().query_optional<std::int64_t>(
      "SELECT asked_at FROM file_asks WHERE room = ?1 AND file_ref = ?2", {room, file_ref},
      [](const Row& r) { return r.integer(0); });
}

// Reads all asks of a room with one query where file_asked_at would need one for each file. Refs
// without an ask are absent from the map, so a lookup must allow for that.
expected<std::map<std::string, std::int64_t, std::less<>>, StoreError> room_file_asks(const Store& store,
                                                                                      std::string_view room) {
  std::map<std::string, std::int64_t, std::less<>> asks;
  NV_TRY_VOID(store.connection().for_each_row("SELECT file_ref, asked_at FROM file_asks WHERE room = ?1",
                                              {room}, [&](const Row& r) -> expected<bool, StoreError> {
                                                NV_TRY(std::string ref, r.text(0));
                                                NV_TRY(std::int64_t at, r.integer(1));
                                                asks.emplace(std::move(ref), at);
                                                return true;
                                              }));
  return asks;
}

}  // namespace nolvane::core::store
