// Restoring a store from a backup folder with the recovery key a person
// typed: the head opens under the backup key derived from it, the head's
// account key is taken over (the same key passes, so a cut restore is
// finished by running it again; another key fails before any piece is
// read), then the pieces numbered from max(full, 1) on that the folder
// holds apply in order, each in its own transaction: up to the head's last
// piece and past it, as a synced folder may hold newer pieces than its
// head. A later piece brings
// what an earlier one put in up to date (snapshot::begin_restore), also
// across a cut restore and its next run; rows the store held before are
// kept as they are. Each run of missing numbers is one problem, "piece n
// is missing" or "pieces a to b are missing", and a failing piece is one;
// the restore goes on. Missing pieces (up to the newest the head or the
// folder names) leave the history not whole: the caller does not treat it
// as restored until a run again finds them (still_syncing_text). Kept files come back later
// (bring_back_kept_files).
//
// The restore's notes of its own rows stay after it returns, problems or
// none: a run again (the missing pieces have come down, or a step after the
// restore failed) still brings those rows up to date. Whoever knows that
// no restore is unfinished drops them (snapshot::end_restore).
//
// Blocking; the caller has the store to itself for the whole restore.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/backup/error.h"
#include "core/backup/recovery_key.h"
#include "core/store/store.h"

namespace nolvane::core::backup {

struct RestoreReport {
  std::string from_device;            // the head's device name
  std::vector<std::string> problems;  // one per run of missing pieces or failing piece, in order
  // The runs of missing pieces: "piece n" or "pieces a to b"; empty when
  // every piece from the full one to the newest was there.
  std::vector<std::string> waiting_for;
  std::uint64_t rooms_added = 0;
  std::uint64_t messages_added = 0;
  std::uint64_t pieces_read = 0;
};

// The name a restore's own rows are noted under (snapshot::begin_restore):
// the backup's content key, hashed, so that the key itself is not kept.
std::string restore_source(BytesView content_key);

// "the backup folder is still syncing; waiting for piece 2, pieces 5 to 7":
// the report's missing pieces, for a report whose waiting_for is not empty.
std::string still_syncing_text(const RestoreReport& report);

// Errors before any piece: Read "the head of the backup folder {name} could
// not be read: {cause}"; HeadDamaged "the head is {n} bytes, too short to
// hold a nonce and a tag", "the opened head is not JSON: {cause}", "the
// head has no account key", the content key's texts (label "head's content
// key"), "the head's account key is not hex"; WrongRecoveryKey, which
// changes nothing; Store, also "store: this history belongs to another
// account key".
[[nodiscard]] expected<RestoreReport, BackupError> restore_backup_folder(store::Store& store,
                                                                         const std::filesystem::path& folder,
                                                                         const RecoveryKey& key);

}  // namespace nolvane::core::backup
