// Which kept copies go when their keep time has run out, what a change of
// keep times would remove, the space kept copies take per room, and the
// sweep of files that no message names any more.
//
// A keep time runs from the message's sent time. Only files of messages
// that are not deleted and whose copy is kept count; each counts by its
// sealed length, the space it takes on disk. Every sum saturates at the
// largest u64 instead of wrapping.
//
// Errors are StoreErrors: the store's own, or those of keep_times.h, or
// Invalid "the keep time for {photos|other files} on this device is not
// set" (make_thinning_plan only). Nothing here writes to the store; only the
// sweep removes files. Run inside the work that holds the store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/files/keep_rules.h"
#include "core/files/keep_times.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::files {

inline constexpr std::int64_t kDayMs = 86'400'000;

// a + b, or the largest u64 when that does not fit.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b);

// The disk space of a kept copy of `plain_size` bytes (a negative size
// counts as empty).
std::uint64_t kept_copy_bytes(std::int64_t plain_size);

// Whether a copy of a message sent at `sent_at` is due at `now`: never under
// Forever, always under Days0, else when now - sent_at is more than the days
// (a copy exactly that old stays).
bool keep_time_is_due(KeepTime time, std::int64_t now, std::int64_t sent_at);

struct PlannedRemoval {
  std::string room;
  std::string message;
  std::string file_ref;
  std::uint64_t bytes = 0;
  FileKind kind = FileKind::Other;
  bool operator==(const PlannedRemoval&) const = default;
};

struct RoomKindTotal {
  std::string room;
  FileKind kind = FileKind::Other;
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const RoomKindTotal&) const = default;
};

struct ThinningPlan {
  std::vector<PlannedRemoval> removals;  // in the order of all_message_files
  std::vector<RoomKindTotal> totals;     // one per (room, kind), in order of first appearance
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const ThinningPlan&) const = default;
};

// Keep times proposed for one room; none for a kind: the room follows the
// device for it.
struct KeepProposal {
  std::string room;
  std::optional<KeepTime> photos;
  std::optional<KeepTime> files;
};

struct RoomSpace {
  std::string room;
  std::optional<KeepTime> photos_keep;  // the room's own; none while it follows the device
  std::optional<KeepTime> files_keep;
  std::uint64_t text_bytes = 0;
  std::uint64_t photo_bytes = 0;
  std::uint64_t file_bytes = 0;
  bool operator==(const RoomSpace&) const = default;
};

// The copies due under the stored keep times: a room's own for the kind,
// else the device's, read only for rows a room does not cover.
[[nodiscard]] expected<ThinningPlan, store::StoreError> make_thinning_plan(const store::Store& store,
                                                                           std::int64_t now);

// The same under other keep times: in the proposal's room its keep time for
// the kind, else the given device's; in other rooms the room's stored keep
// time, else the given device's. Never "not set".
[[nodiscard]] expected<ThinningPlan, store::StoreError> build_storage_plan(
    const store::Store& store, std::int64_t now, KeepTime device_photos, KeepTime device_files,
    const std::optional<KeepProposal>& proposal);

// Whether the room's copy of the file is due now under the keep times
// stored now; false when no row names it, its message is deleted, it is not
// kept or no keep time is set. For the recheck just before a removal.
[[nodiscard]] expected<bool, store::StoreError> keep_time_of_kept_file(const store::Store& store,
                                                                       std::int64_t now,
                                                                       std::string_view room,
                                                                       std::string_view file_ref);

// One entry per room in creation order, rooms without messages included.
[[nodiscard]] expected<std::vector<RoomSpace>, store::StoreError> build_storage_report(
    const store::Store& store);

// Removes the files in the room folders of the kept-files folder that no
// file of a live message names (kept or not), leaving ".part" downloads
// younger than a day; entries directly in the folder and the room folders
// themselves stay. The count removed; 0 when the folder cannot be listed.
// Fails only when the message files cannot be listed.
[[nodiscard]] expected<std::uint64_t, store::StoreError> sweep_kept_files_folder(const store::Store& store);

}  // namespace nolvane::core::files
