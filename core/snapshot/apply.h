// Applying checked snapshot records: a merge in which the store's rows win,
// the last pass that hides suspicious-looking new messages, and two small
// reads the writer shares.
//
// Runs inside the reader's transaction and opens none; the reader rolls
// everything back on any failure.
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

// Applies one record of any type but accountKey. A "message" record that
// is deleted while the store holds the message undeleted deletes the held
// one (deletion never goes back); it is not counted. Each added message is
// noted in the scratch table snapshot_added, marked unchecked when it came
// without a suspicious verdict: the ids stay on disk, not in memory.
[[nodiscard]] expected<void, store::StoreError> apply_snapshot_record(store::Store& store,
                                                                      const json::Value& record,
                                                                      SnapshotCounts& counts);

// Hides each unchecked added message whose parts trip the suspicion check,
// in ascending id order, only in rooms with an owner that keep suspicious
// messages out.
[[nodiscard]] expected<void, store::StoreError> hide_suspicious_snapshot_messages(store::Store& store);

}  // namespace nolvane::core::snapshot
