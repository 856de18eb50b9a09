/*
 * Deletes kept copies whose keep time has run out, working from a plan made at one clock reading.
 * Each planned copy is checked again, deleted from disk and only then unmarked; the folder is
 * swept once the list is done. The lock is dropped between these steps, so the store is fetched
 * anew under each lock and never held over from an earlier one.
 */
#include "app/backup/thin_kept_files.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/errors/readable.h"
#include "app/support/guards.h"
#include "core/files/keep_times.h"
#include "core/files/thinning.h"
#include "core/net/store_adapter.h"
#include "core/store/db.h"
#include "core/store/kept_files.h"
#include "core/store/unsynced_commits.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;

// The clock reading travels with its plan, so that every later recheck judges by the same moment.
struct Planned {
  std::int64_t now = 0;
  core::files::ThinningPlan plan;
};

// Call with the state lock held; the store read here is valid only under that lock.
expected<Planned, std::string> make_plan(CoreState& state) {
  NV_TRY(core::net::RelayClient * client, store_or_busy_error(state));
  NV_TRY(std::int64_t now, now_unix_ms(client->clock()));
  NV_TRY(core::store::Store * store, store_of_state(state));
  auto plan = core::files::make_thinning_plan(*store, now);
  if (!plan) return unexpected("the thinning plan could not be made: " + plan.error().message());
  return Planned{now, std::move(*plan)};
}

// The copy's path when it is still due under the keep times in force now.
expected<std::optional<fs::path>, std::string> due_path(CoreState& state, std::int64_t now,
                                                        const core::files::PlannedRemoval& removal) {
  NV_TRY(core::store::Store * store, store_of_state(state));
  // The lock was free after the plan was made, so the keep times may have changed since; an empty
  // path tells the caller to skip the copy.
  auto due = core::files::keep_time_of_kept_file(*store, now, removal.room, removal.file_ref);
  if (!due) return unexpected("a kept file's keep time could not be read again: " + due.error().message());
  if (!*due) return std::optional<fs::path>();
  auto path = core::files::kept_file_path(*store, removal.room, removal.file_ref);
  if (!path) return unexpected(path.error().message());
  return std::optional<fs::path>(std::move(*path));
}

// The mark and the copy's search rows in one transaction, whose commit need
// not wait for the disk: a clear lost in a power cut leaves the mark of a
// copy that is gone, which the next thinning clears.
expected<void, core::store::StoreError> clear_mark(core::store::Store& store,
                                                   const core::files::PlannedRemoval& removal) {
  // Declared before the transaction and so destroyed after it, which keeps it in force through the
  // commit or a rollback.
  core::store::UnsyncedCommits unsynced(store.connection());
  NV_TRY(core::store::Transaction tx, core::store::Transaction::begin(store.connection()));
  NV_TRY_VOID(core::store::drop_kept_file(store, removal.room, removal.file_ref));
  return tx.commit();
}

}  // namespace

expected<ThinResult, std::string> thin_kept_files(SharedCore& core, const ThinHooks& hooks) {
  Planned planned;
  {
    CoreLock lock = lock_app_state(core);
    NV_TRY(planned, make_plan(*lock));
  }
  if (hooks.after_plan) hooks.after_plan();

  ThinResult result;
  for (const core::files::PlannedRemoval& removal : planned.plan.removals) {
    // Lives outside the locked block, so that the slow disk removal below runs with the lock free.
    std::optional<fs::path> path;
    {
      CoreLock lock = lock_app_state(core);
      NV_TRY(path, due_path(*lock, planned.now, removal));
    }
    if (!path) continue;
    std::error_code ec;
    // The file goes before its mark: with the mark cleared first, a failed removal would leave a
    // copy that no mark names.
    fs::remove(*path, ec);  // a copy already gone is no failure
    if (ec && ec != std::errc::no_such_file_or_directory) continue;
    {
      CoreLock lock = lock_app_state(core);
      NV_TRY(core::store::Store * store, store_of_state(*lock));
      if (auto dropped = clear_mark(*store, removal); !dropped)
        return unexpected("the kept mark could not be cleared: " + dropped.error().message());
    }
    ++result.count;
    result.bytes = core::files::add_saturating(result.bytes, removal.bytes);
    if (hooks.after_removal) hooks.after_removal(result.count);
  }

  // The sweep runs even when nothing was planned. If it fails, the caller gets the error in place
  // of the counts.
  CoreLock lock = lock_app_state(core);
  NV_TRY(core::store::Store * store, store_of_state(*lock));
  if (auto swept = core::files::sweep_kept_files_folder(*store); !swept)
    return unexpected("the kept files folder could not be swept: " + swept.error().message());
  return result;
}

}  // namespace nolvane::app::commands
