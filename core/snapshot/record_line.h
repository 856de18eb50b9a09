// Snapshot lines: the one writer of every line (compact JSON, keys in byte
// order, one line feed), the message record, the line reader with its
// limits, and the snapshot position `SnapshotSince` with its JSON form.
//
// Write failures are StoreError Db: "writing a snapshot record failed: {}"
// or "writing the snapshot failed: {}". Line reading fails with the texts
// the snapshot reader shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "base/json.h"
#include "core/snapshot/io.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::snapshot {

inline constexpr std::int64_t kSnapshotVersion = 1;
// Longest line a reader takes, without its ending; the writer's longest is
// two 1 MiB texts escaped at most six times over.
inline constexpr std::size_t kMaxLineBytes = 16'777'216;
inline constexpr std::size_t kReadBufferBytes = 8'192;

// The text, or null when there is none.
json::Value text_or_null(const std::optional<std::string>& text);

// One JSON object as one line: compact, keys in ascending byte order, then
// one line feed.
[[nodiscard]] expected<void, store::StoreError> write_record_line(ByteSink& out, const json::Value& record);

// The 14-key message record of a stored message; nulls are written, the
// failure reason of a failed post is not.
json::Value message_record(const store::StoredMessage& message);
[[nodiscard]] expected<void, store::StoreError> write_message_record(ByteSink& out,
                                                                     const store::StoredMessage& message);

// Splits a source into lines through an 8 KiB buffer, holding one line at a
// time. Each line loses its line feed, then every trailing carriage return;
// a last line without a line feed counts. Interrupted reads are repeated.
class LineReader {
 public:
  explicit LineReader(ByteSource& source) : source_(source), buffer_(kReadBufferBytes) {}
  // True with the next line in `line`, false at the end. Fails with "reading
  // the snapshot failed: {}" (the source's text, or "stream did not contain
  // valid UTF-8"), "the snapshot has an empty line" or "a snapshot line is
  // longer than 16777216 bytes".
  [[nodiscard]] expected<bool, std::string> next(std::string& line);

 private:
  [[nodiscard]] expected<bool, std::string> fill();
  ByteSource& source_;
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// For each table a snapshot copies, the highest rowid earlier snapshots of a
// series covered; per room for the four room tables (a missing room is 0).
struct SnapshotSince {
  std::int64_t pins = 0;
  std::int64_t key_changes = 0;
  std::int64_t unaccepted = 0;
  std::int64_t rooms = 0;
  std::map<std::string, std::int64_t> messages;
  std::map<std::string, std::int64_t> profiles;
  std::map<std::string, std::int64_t> seen;
  std::map<std::string, std::int64_t> drafts;
  bool operator==(const SnapshotSince&) const = default;
};

// An object with all eight keys.
json::Value snapshot_since_to_value(const SnapshotSince& since);
// An object (the four numbers required, the maps optional, other keys
// ignored, no key twice) or an array of the values in field order.
[[nodiscard]] expected<SnapshotSince, std::string> snapshot_since_from_value(const json::Value& value);
// Parses refusing duplicate keys, then as snapshot_since_from_value.
[[nodiscard]] expected<SnapshotSince, std::string> snapshot_since_from_text(std::string_view text);
// The `since` member of a backup state; none gives the zero position.
[[nodiscard]] expected<SnapshotSince, std::string> snapshot_since_of_state(const json::Value& state);

}  // namespace nolvane::core::snapshot
