// Single-row queries and row readers that other subsystems run on a store's
// connection, inside their own transactions or on their own.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// The content of an outbox row (absent when NULL); no row is a failure.
[[nodiscard]] expected<std::optional<Bytes>, StoreError> query_outbox_content(Connection& conn,
                                                                              std::string_view local_id);
// Every key change of the room accepted at a place in [from, to), in place order.
[[nodiscard]] expected<std::vector<OutboxChangeRow>, StoreError> query_outbox_changes_between(
    Connection& conn, std::string_view room, std::int64_t from, std::int64_t to);
[[nodiscard]] expected<std::optional<SettingRow>, StoreError> query_setting_row(Connection& conn,
                                                                                std::string_view name);
[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> query_setting_counter(Connection& conn,
                                                                                      std::string_view name);
[[nodiscard]] expected<bool, StoreError> query_key_change_accepted(Connection& conn, std::string_view person,
                                                                   BytesView new_key);
// No room_sync row is a failure ("Query returned no rows").
[[nodiscard]] expected<std::int64_t, StoreError> query_room_next_seq(Connection& conn, std::string_view room);

// Row readers of multi-row queries: (name, text), an id, a rowid,
// (room, sum), (identity, person).
[[nodiscard]] expected<AttachmentRow, StoreError> read_attachment_row(const Row& r);
[[nodiscard]] expected<std::string, StoreError> read_id_row(const Row& r);
[[nodiscard]] expected<std::int64_t, StoreError> read_rowid_row(const Row& r);
[[nodiscard]] expected<RoomTextBytes, StoreError> read_room_text_bytes_row(const Row& r);
[[nodiscard]] expected<UnacceptedDeviceRow, StoreError> read_unaccepted_device_row(const Row& r);
// "SELECT hash_ref FROM last_resort_packages ...": the hash reference.
[[nodiscard]] expected<Bytes, StoreError> read_hash_ref_row(const Row& r);
// "SELECT seq, at, left_out, by_identity, at_ms FROM repairs ...": a
// left_out that is not a JSON array of texts fails the row.
[[nodiscard]] expected<RepairRow, StoreError> read_repair_row(const Row& r);
// "SELECT local_id, welcome, accepted_seq, added FROM outbox ... kind = 'change'".
[[nodiscard]] expected<OutboxChangeListRow, StoreError> read_outbox_change_row(const Row& r);
// Columns 0 to 13: id, room, author, author_kind, sent_at, text, review,
// reply_to, first_text, deleted, needs_newer, hidden_suspicious, delivery,
// failed_reason (read only for a failed post).
[[nodiscard]] expected<StoredMessage, StoreError> read_message_row(const Row& r);
[[nodiscard]] expected<Delivery, std::string> parse_delivery(std::string_view text);
ReviewKind parse_review(std::string_view text);
// (person, nickname, old_key, new_key, first_seen) of a key change, with the
// code of its new key.
[[nodiscard]] expected<KeyChange, StoreError> read_key_change_row(const Row& r);

// The first column of the one row a query gives, as text; no row fails with
// the connection's no-row error.
[[nodiscard]] expected<std::string, StoreError> query_text_row(Connection& conn, std::string_view sql,
                                                               const Params& params);

// "SELECT message_id, idx, person, agent_id FROM mentions ... ORDER BY
// message_id, idx": each message's mentions, in order.
[[nodiscard]] expected<std::map<std::string, std::vector<MentionRow>, std::less<>>, StoreError>
query_mentions_by_message(Connection& conn, std::string_view sql, Params params);

// (name, size, mime, file_ref, key, sha256) of message_files, from column `first` on.
[[nodiscard]] expected<MessageFile, StoreError> read_message_file(const Row& r, int first);
// "SELECT message_id, name, size, mime, file_ref, key, sha256 FROM
// message_files ... ORDER BY rowid": each message's files, in order.
[[nodiscard]] expected<std::map<std::string, std::vector<MessageFile>, std::less<>>, StoreError>
query_files_by_message(Connection& conn, std::string_view sql, Params params);

// ---- over a store ----
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.

[[nodiscard]] expected<std::string, StoreError> first_snapshot_line(const Store& store);

[[nodiscard]] expected<std::string, StoreError> snapshot_line(const Store& store, std::int64_t n);

[[nodiscard]] expected<bool, StoreError> message_exists(const Store& store, std::string_view id);

[[nodiscard]] expected<bool, StoreError> message_file_exists(const Store& store, std::string_view message_id,
                                                             std::string_view file_ref);

[[nodiscard]] expected<bool, StoreError> attachment_exists(const Store& store, std::string_view message_id,
                                                           std::string_view name);

[[nodiscard]] expected<bool, StoreError> has_messages(const Store& store);

// Room id to the largest rowid of `table` in that room. Only plain table
// names are accepted (the name is written into the statement).
[[nodiscard]] expected<std::map<std::string, std::int64_t>, StoreError> max_rowid_per_room(
    const Store& store, std::string_view table);

// The person of the own identity, for taking a snapshot in.
[[nodiscard]] expected<std::string, StoreError> require_identity_for_snapshot(const Store& store);

}  // namespace nolvane::core::store
