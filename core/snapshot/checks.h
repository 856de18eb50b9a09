// The check pass over a snapshot's record lines, and the field readers and
// message reader that the apply pass shares with it, so that both passes
// read every key the same way.
//
// Runs on the store's connection inside the reader's transaction; its
// tables live in the reader's scratch schema. Failures are StoreError
// Invalid with the texts the reader shows, or the SQL layer's error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::snapshot {

// The schema the reader attaches for its staging and check tables.
inline constexpr std::string_view kScratchSchema = "snapshot_stage";
inline constexpr std::size_t kMaxEntryBytes = 1'048'576;
inline constexpr std::int64_t kMaxMentions = 32;

// StoreError Invalid with `text`, the form of every failure the reader shows.
unexpected<store::StoreError> invalid_snapshot(std::string text);

// Field readers of one record object; each fails with its fixed text.
[[nodiscard]] expected<std::string, store::StoreError> snapshot_text(const json::Value& record,
                                                                     std::string_view key);
[[nodiscard]] expected<std::optional<std::string>, store::StoreError> snapshot_optional_text(
    const json::Value& record, std::string_view key);
[[nodiscard]] expected<std::int64_t, store::StoreError> snapshot_whole_number(const json::Value& record,
                                                                              std::string_view key);
[[nodiscard]] expected<bool, store::StoreError> snapshot_flag(const json::Value& record,
                                                              std::string_view key);
// (accepted, taken back).
[[nodiscard]] expected<std::pair<bool, bool>, store::StoreError> snapshot_key_change_flags(
    const json::Value& record);
[[nodiscard]] expected<Bytes, store::StoreError> snapshot_key32(const json::Value& record,
                                                                std::string_view key);
[[nodiscard]] expected<Bytes, store::StoreError> snapshot_account_key_hex(const json::Value& record);

// A "message" record, read and checked in its fixed key order.
[[nodiscard]] expected<store::StoredMessage, store::StoreError> read_snapshot_message(
    const json::Value& record);

// Checks records 2 to line_count - 1 before anything is applied; gives the
// accountKey record's bytes when there is one. A key for another account
// than the store's fails "this history belongs to another account key".
[[nodiscard]] expected<std::optional<Bytes>, store::StoreError> check_snapshot_records(
    store::Store& store, std::int64_t line_count);

}  // namespace nolvane::core::snapshot
