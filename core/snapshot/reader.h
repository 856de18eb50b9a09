// The snapshot reader: stages a snapshot's lines, checks header, end and
// every record, then applies it in one immediate transaction, all or
// nothing, adding only what the store lacks, or as a restore's piece
// (apply.h).
//
// Staging and check tables live in a scratch database attached beside the
// store under a fresh random key (SQLCipher leaves temporary files in the
// clear); it is detached and deleted at the end of every call. The caller
// holds the store for the whole call. Only this account's own bytes may come
// here (backup pieces, the link channel, answers to own asks): records are
// not signed. Failures are StoreErrors with the reader's texts, the
// checks', or the SQL layer's.
#pragma once

#include "base/expected.h"
#include "core/snapshot/apply.h"
#include "core/snapshot/io.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::snapshot {

// The scratch file of a store: "{store file}.snapshot".
std::filesystem::path snapshot_scratch_path(const store::Store& store);

// `restore_piece`: the snapshot is that piece of a restore begun with begin_restore.
[[nodiscard]] expected<SnapshotCounts, store::StoreError> read_snapshot(
    store::Store& store, ByteSource& source, std::optional<std::int64_t> restore_piece = std::nullopt);

}  // namespace nolvane::core::snapshot
