// This computer's local data in the profile folder, for the storage screen
// and the account deletion: sizes on disk, the kept files whose text could
// not be indexed for search, the removal of the account's files, and the
// keep-time arguments of the storage commands.
//
// The profile folder holds "store.db" with "store.db-wal", "store.db-shm"
// and a history snapshot's scratch file "store.db.snapshot", the kept-files
// folder "files", the agents' stores "agents" and their run folders
// "agent-runs". Symbolic links are never followed: a link counts 0 bytes
// and removing one leaves its target alone. Every sum saturates.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/files/keep_rules.h"
#include "core/store/store.h"
#include "core/store/types.h"

namespace nolvane::app {

// A plain file's length, a folder's entries summed; 0 for a link, a path
// that is missing or cannot be read, and anything else. Never fails.
std::uint64_t path_size(const std::filesystem::path& path);

struct StorageSizes {
  std::uint64_t total = 0;   // the whole profile folder
  std::uint64_t store = 0;   // "store.db" + "-wal" + "-shm"
  std::uint64_t files = 0;   // "files"
  std::uint64_t agents = 0;  // "agents" + "agent-runs"
  bool operator==(const StorageSizes&) const = default;
};
// The profile folder is resolved first; links inside it count 0.
StorageSizes store_file_sizes(const std::filesystem::path& profile);

// The 47 bytes that begin the reason of a kept file whose text could not be
// read for search.
inline constexpr std::string_view kNotSearchablePrefix = "kept, but its text could not be read for search";

// Per room (in byte order of the ids), "{name}: {reason}" of each file
// whose keep-failure reason begins with kNotSearchablePrefix, in listing
// order. "the kept files could not be read: {store error}".
[[nodiscard]] expected<std::map<std::string, std::vector<std::string>>, std::string> unsearchable_kept_files(
    const core::store::Store& store);

// Removes "store.db", "store.db-wal", "store.db-shm", "store.db.snapshot",
// then the folders "agents", "agent-runs" and "files" with their content,
// directly under the profile folder; a missing one is no failure. Stops at
// the first other failure: "the file {name} could not be removed: {cause}"
// or "the folder {name} could not be removed: {cause}"; what went before
// stays removed.
[[nodiscard]] expected<void, std::string> remove_local_data(const std::filesystem::path& profile);

inline constexpr std::string_view kNotClearedPrefix = "this computer's copy could not be cleared: ";

// Clears this computer's copy of its account: "clearUnfinished" is set in
// "app.json", then remove_local_data, and the mark goes last. Stops at the
// first failure with its text. The store key stays in the OS key store: it is
// one entry for every profile of this user, and the next store reuses it.
[[nodiscard]] expected<void, std::string> clear_local_copy(const std::filesystem::path& profile);
// Finishes a clear that was cut short (its mark still in "app.json"), so
// that nothing of the old copy opens again; nothing to do without the mark.
// When it cannot finish, it fails while a store file of the old copy is left;
// with only other leftovers it drops the mark, since the store that opens
// next is a fresh one.
[[nodiscard]] expected<void, std::string> finish_cut_clear(const std::filesystem::path& profile);

// A keep-time argument: parse_keep_time's text for one that is not a keep
// time; an empty text gives none, or "a keep time is needed for the device"
// when one is required.
[[nodiscard]] expected<std::optional<core::files::KeepTime>, std::string> keep_time_argument(
    std::string_view text, bool required);

}  // namespace nolvane::app
