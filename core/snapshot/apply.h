// Applying checked snapshot records: a merge in which the store's rows win,
// or a backup restore's piece, which also brings the restore's own rows up
// to date; the last pass that hides suspicious-looking new messages, and
// two small reads the writer shares.
//
// Runs inside the reader's transaction and opens none; the reader rolls
// everything back on any failure. begin_restore and end_restore run
// transactions of their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::snapshot {

struct SnapshotCounts {
  std::uint64_t rooms_added = 0;
  std::uint64_t messages_added = 0;
  // Set when the snapshot was committed but its scratch file could not be
  // removed afterwards; the caller logs it.
  std::optional<std::string> cleanup_failure;
  bool operator==(const SnapshotCounts&) const = default;
};

// A message's attachments (name, text) in stored order, hidden messages
// included.
[[nodiscard]] expected<std::vector<std::pair<std::string, std::optional<std::string>>>, store::StoreError>
attachments_of_message(const store::Store& store, std::string_view message_id);

// One display-name line: a record that names another person than the line
// is refused; a refusal is noted, not an error. Gives (stored, noted).
[[nodiscard]] expected<std::pair<int, int>, store::StoreError> apply_snapshot_display_name(
    store::Store& store, std::string_view room, std::string_view person, std::string_view record,
    std::string_view sig, std::int64_t now_ms);

// A backup restore's own rows. A piece's records replace, in place and
// only where a value differs, what an earlier piece of the same restore put
// in or last set: its messages (text, first text, time, and with them
// their reactions' emoji and their mentions), read positions and rooms'
// names and descriptions. Rows the store held before the restore, and
// every row in a link's merge, are never replaced. The rows are noted with
// the number of the piece that set them in restore_rows, a table of the
// restore's own: made by begin_restore, kept through a cut restore for its
// next run, and dropped by end_restore. `source` names the backup the
// numbers count in; rows noted for another source are forgotten.
[[nodiscard]] expected<void, store::StoreError> begin_restore(store::Store& store, std::string_view source);
[[nodiscard]] expected<void, store::StoreError> end_restore(store::Store& store);

// Applies one record of any type but accountKey, as piece `restore_piece`
// of a restore when given (begin_restore first), else as a merge. A
// "message" record that is deleted while the store holds the message
// undeleted deletes the held one (deletion never goes back); it is not
// counted. Each added message is noted in the scratch table
// snapshot_added, marked unchecked when it came without a suspicious
// verdict, and each message a restore piece brings up to date in
// snapshot_replaced: the ids stay on disk, not in memory.
[[nodiscard]] expected<void, store::StoreError> apply_snapshot_record(
    store::Store& store, const json::Value& record, SnapshotCounts& counts,
    std::optional<std::int64_t> restore_piece);

// After a restore piece's records: a message it brought up to date keeps
// only the mentions the piece gave it (none are written for a device not
// accepted, so those keep theirs).
[[nodiscard]] expected<void, store::StoreError> drop_replaced_mentions(store::Store& store);

// Hides each unchecked added message whose parts trip the suspicion check,
// in ascending id order, only in rooms with an owner that keep suspicious
// messages out.
[[nodiscard]] expected<void, store::StoreError> hide_suspicious_snapshot_messages(store::Store& store);

}  // namespace nolvane::core::snapshot
