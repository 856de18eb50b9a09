// Single-row queries that other subsystems call, and the schema and
// snapshot helpers.
#include "core/store/queries.h"

#include <fmt/format.h>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {
// Reads column 0 for the two snapshot queries; read_id_row does the same for callers outside.
expected<std::string, StoreError> read_text(const Row& r) { return r.text(0); }
}  // namespace

// An empty result means that the row is there with NULL content. The return type has no value for
// a missing row, so call this for a local_id known to be in the outbox.
expected<std::optional<Bytes>, StoreError> query_outbox_content(Connection& conn, std::string_view local_id) {
  return conn.query_one<std::optional<Bytes>>("SELECT content FROM outbox WHERE local_id = ?1", {local_id},
                                              [](const Row& r) { return r.opt_bytes(0); });
}

// The range is half open: from 3 to 5 takes the changes accepted at 3 and 4, and equal bounds give
// an empty list. A change without an accepted_seq matches neither comparison, as NULL does not
// compare, so the reader can take the column as a plain integer.
expected<std::vector<OutboxChangeRow>, StoreError> query_outbox_changes_between(Connection& conn,
                                                                                std::string_view room,
                                                                                std::int64_t from,
                                                                                std::int64_t to) {
  return conn.query_all<OutboxChangeRow>(
      "SELECT local_id, accepted_seq, welcome, added FROM outbox WHERE room = ?1 AND kind = 'change' AND "
      "accepted_seq >= ?2 AND accepted_seq < ?3 ORDER BY accepted_seq, rowid",
      {room, from, to}, [](const Row& r) -> expected<OutboxChangeRow, StoreError> {
        OutboxChangeRow o;
        NV_TRY(o.local_id, r.text(0));
        NV_TRY(o.accepted_seq, r.integer(1));
        NV_TRY(o.welcome, r.opt_bytes(2));
        NV_TRY(o.added, r.opt_text(3));
        return o;
      });
}

// Counter and value come from the same row in one read, so they belong together; two separate
// queries could straddle a write.
expected<std::optional<SettingRow>, StoreError> query_setting_row(Connection& conn, std::string_view name) {
  return conn.query_optional<SettingRow>("SELECT counter, value FROM settings WHERE name = ?1", {name},
                                         [](const Row& r) -> expected<SettingRow, StoreError> {
                                           SettingRow s;
                                           NV_TRY(s.counter, r.integer(0));
                                           NV_TRY(s.value, r.text(1));
                                           return s;
                                         });
}

// The same lookup as query_setting_row without loading the value, for callers that only compare
// counters.
expected<std::optional<std::int64_t>, StoreError> query_setting_counter(Connection& conn,
                                                                        std::string_view name) {
  return conn.query_optional<std::int64_t>("SELECT counter FROM settings WHERE name = ?1", {name},
                                           [](const Row& r) { return r.integer(0); });
}

// A key that is recorded but has no accepted_at counts as false, the same as an unknown person or
// key. SELECT EXISTS yields exactly one row whether or not something matches, which is why
// query_one fits here and in the other existence checks below.
expected<bool, StoreError> query_key_change_accepted(Connection& conn, std::string_view person,
                                                     BytesView new_key) {
  return conn.query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM key_changes WHERE person = ?1 AND accepted_at IS NOT NULL AND new_key = "
      "?2)",
      {person, new_key}, read_flag);
}

// Expects the room to have a room_sync row: the result has no value that stands for a missing one.
expected<std::int64_t, StoreError> query_room_next_seq(Connection& conn, std::string_view room) {
  return conn.query_one<std::int64_t>("SELECT next_seq FROM room_sync WHERE room = ?1", {room},
                                      [](const Row& r) { return r.integer(0); });
}

// ---- row readers ----

expected<AttachmentRow, StoreError> read_attachment_row(const Row& r) {
  // Columns are taken by position, so a query that uses this reader has to select name and then
  // text. The readers below depend on their queries in the same way.
  AttachmentRow a;
  NV_TRY(a.name, r.text(0));
  NV_TRY(a.text, r.opt_text(1));
  return a;
}

// Serves any query whose first column is a text, such as the room column read by
// latest_private_start_with.
expected<std::string, StoreError> read_id_row(const Row& r) { return r.text(0); }

expected<std::int64_t, StoreError> read_rowid_row(const Row& r) { return r.integer(0); }

expected<RoomTextBytes, StoreError> read_room_text_bytes_row(const Row& r) {
  RoomTextBytes t;
  NV_TRY(t.room, r.text(0));
  NV_TRY(t.bytes, r.integer(1));
  return t;
}

expected<UnacceptedDeviceRow, StoreError> read_unaccepted_device_row(const Row& r) {
  UnacceptedDeviceRow u;
  NV_TRY(u.identity, r.text(0));
  NV_TRY(u.person, r.text(1));
  return u;
}

expected<Bytes, StoreError> read_hash_ref_row(const Row& r) { return r.bytes(0); }

expected<RepairRow, StoreError> read_repair_row(const Row& r) {
  RepairRow row;
  NV_TRY(row.seq, r.integer(0));
  NV_TRY(row.at, r.integer(1));
  NV_TRY(std::string left_out, r.text(2));
  NV_TRY(row.by_identity, r.text(3));
  NV_TRY(row.at_ms, r.integer(4));
  auto value = json::parse(left_out);
  // Text that is not JSON and JSON that is not an array both leave `items` null and meet the same
  // refusal. The pointer looks into `value`, which therefore has to live until the loop is done.
  const json::Array* items = value ? value->if_array() : nullptr;
  auto refuse = [] {
    return unexpected(StoreError::corrupt("column 2 (left_out) is not a JSON array of texts"));
  };
  if (items == nullptr) return refuse();
  // An empty array is accepted and leaves left_out empty. A single item that is not a text refuses
  // the whole row, so that a shortened list is not passed off as complete: ["a", 1] fails although
  // "a" had already been added.
  for (const auto& item : *items) {
    const std::string* text = item.if_string();
    if (text == nullptr) return refuse();
    row.left_out.push_back(*text);
  }
  return row;
}

// The column order differs from query_outbox_changes_between: welcome comes before accepted_seq
// here, so the two SELECT lists cannot be swapped. accepted_seq may be NULL, for a change that has
// none yet.
expected<OutboxChangeListRow, StoreError> read_outbox_change_row(const Row& r) {
  OutboxChangeListRow row;
  NV_TRY(row.local_id, r.text(0));
  NV_TRY(row.welcome, r.opt_bytes(1));
  NV_TRY(row.accepted_seq, r.opt_integer(2));
  NV_TRY(row.added, r.opt_text(3));
  return row;
}

// ---- Store methods ----

expected<std::string, StoreError> first_snapshot_line(const Store& store) {
  return store.connection().query_one<std::string>("SELECT line FROM snapshot_lines WHERE n = 1", {},
                                                   read_text);
}

// Lines are looked up by their stored number, counted from 1 as in first_snapshot_line.
expected<std::string, StoreError> snapshot_line(const Store& store, std::int64_t n) {
  return store.connection().query_one<std::string>("SELECT line FROM snapshot_lines WHERE n = ?1", {n},
                                                   read_text);
}

expected<bool, StoreError> message_exists(const Store& store, std::string_view id) {
  return store.connection().query_one<bool>("SELECT EXISTS(SELECT 1 FROM messages WHERE id = ?1)", {id},
                                            read_flag);
}

// Both values have to match in the same row, so a file that belongs to another message gives
// false.
expected<bool, StoreError> message_file_exists(const Store& store, std::string_view message_id,
                                               std::string_view file_ref) {
  return store.connection().query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM message_files WHERE message_id = ?1 AND file_ref = ?2)",
      {message_id, file_ref}, read_flag);
}

expected<bool, StoreError> attachment_exists(const Store& store, std::string_view message_id,
                                             std::string_view name) {
  return store.connection().query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM attachments WHERE message_id = ?1 AND name = ?2)", {message_id, name},
      read_flag);
}

// EXISTS can stop at the first row, so the cost does not grow with the table as a count would.
expected<bool, StoreError> has_messages(const Store& store) {
  return store.connection().query_one<bool>("SELECT EXISTS(SELECT 1 FROM messages)", {}, read_flag);
}

expected<std::map<std::string, std::int64_t>, StoreError> max_rowid_per_room(const Store& store,
                                                                             std::string_view table) {
  // The name goes into the statement's text: plain names only, quoted.
  if (!is_plain_identifier(table))
    return unexpected(StoreError::internal(fmt::format("not a table name: {}", table)));
  // Rowids 2 and 9 in room r and 5 in room s give {r: 9, s: 5}. A room without rows in the table
  // has no entry, so callers have to treat a missing key as nothing stored. The table needs a room
  // column and a rowid.
  std::map<std::string, std::int64_t> out;
  NV_TRY_VOID(
      store.connection().for_each_row(fmt::format("SELECT room, MAX(rowid) FROM \"{}\" GROUP BY room", table),
                                      {}, [&](const Row& r) -> expected<bool, StoreError> {
                                        NV_TRY(std::string room, r.text(0));
                                        NV_TRY(std::int64_t rowid, r.integer(1));
                                        // GROUP BY gives each room once, so emplace does not meet
                                        // a key it already holds.
                                        out.emplace(std::move(room), rowid);
                                        return true;
                                      }));
  return out;
}

// Returns only the person part of this store's identity. The two refusals differ in kind: having
// no identity yet is an invalid request, while a stored identity that does not split is corrupt
// data.
expected<std::string, StoreError> require_identity_for_snapshot(const Store& store) {
  NV_TRY(auto own, own_identity(store));
  if (!own)
    return unexpected(StoreError::invalid("this store has no identity yet; it cannot take a snapshot in"));
  const auto person = proto::split_person(own->identity);
  if (!person) {
    return unexpected(StoreError::corrupt(
        fmt::format("this store's identity is not a person/device name: {}", own->identity)));
  }
  return std::string(*person);
}

expected<std::string, StoreError> query_text_row(Connection& conn, std::string_view sql,
                                                 const Params& params) {
  return conn.query_one<std::string>(sql, params, [](const Row& row) { return row.text(0); });
}

// The query has to select message, idx, person and agent_id in that order. Within a message the
// mentions keep the order of the rows, so sorting is up to the SQL passed in. A message without
// mentions has no key, and std::less<> lets callers look one up by string_view without building a
// string.
expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError> query_mentions_by_message(
    Connection& conn, std::string_view sql, Params params) {
  std::map<std::string, std::vector<MentionRow>, std::less<>> mentions;
  NV_TRY_VOID(conn.for_each_row(sql, std::move(params), [&](const Row& r) -> expected<bool, StoreError> {
    MentionRow row;
    NV_TRY(std::string message, r.text(0));
    NV_TRY(row.idx, r.integer(1));
    NV_TRY(row.person, r.text(2));
    NV_TRY(row.agent_id, r.opt_text(3));
    mentions[std::move(message)].push_back(std::move(row));
    return true;
  }));
  return mentions;
}

// Reads six neighbouring columns starting at `first`, which leaves room for others before them:
// with first = 1, the name is column 1 and sha256 column 6.
expected<MessageFile, StoreError> read_message_file(const Row& r, int first) {
  MessageFile f;
  NV_TRY(f.name, r.text(first));
  NV_TRY(f.size, r.integer(first + 1));
  NV_TRY(f.mime, r.text(first + 2));
  NV_TRY(f.file_ref, r.text(first + 3));
  NV_TRY(f.key, r.text(first + 4));
  NV_TRY(f.sha256, r.text(first + 5));
  return f;
}

// Groups rows as query_mentions_by_message does, with the same rules for order and missing keys.
// Column 0 is the message id and the file's six columns follow it, hence the 1 passed to
// read_message_file.
expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError> query_files_by_message(
    Connection& conn, std::string_view sql, Params params) {
  std::map<std::string, std::vector<MessageFile>, std::less<>> files;
  NV_TRY_VOID(conn.for_each_row(sql, std::move(params), [&](const Row& r) -> expected<bool, StoreError> {
    NV_TRY(std::string message, r.text(0));
    NV_TRY(MessageFile f, read_message_file(r, 1));
    files[std::move(message)].push_back(std::move(f));
    return true;
  }));
  return files;
}

}  // namespace nolvane::core::store
