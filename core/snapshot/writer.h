// The snapshot writer: one identity's history, in full or from a position,
// written as header, records and end record into a byte sink.
//
// Reads the store statement by statement and writes nothing to it; the
// caller holds the store for the whole call. Failures are StoreErrors: the
// identity texts, the SQL layer's, or write_record_line's. After a failure
// the sink holds no end record and no position is returned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/snapshot/io.h"
#include "core/snapshot/record_line.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::snapshot {

struct SnapshotWritten {
  std::uint64_t records = 0;
  SnapshotSince since;  // the position after the last row of each table
};

// Writes every row after `from`; `only_rooms` leaves the other rooms out and
// their positions as they were. A room's "room" record comes first whenever
// anything of the room is written. Posts still waiting are left out: their
// rows move to the end when they settle.
[[nodiscard]] expected<SnapshotWritten, store::StoreError> write_snapshot(
    const store::Store& store, ByteSink& out, bool with_account_key,
    const std::optional<std::vector<std::string>>& only_rooms, const SnapshotSince& from);

}  // namespace nolvane::core::snapshot
