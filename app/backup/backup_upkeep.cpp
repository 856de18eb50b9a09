// The background loop's backup and kept-file steps: bringing back the kept
// files of a restore, sharing a waiting recovery key, a backup pass when
// one is due, and the daily thinning. Each reports its own failures and
// holds the state lock only for its bookkeeping.
#include "app/backup/backup_upkeep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "app/backup/backup_jobs.h"
#include "app/backup/thin_kept_files.h"
#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "core/backup/find.h"
#include "core/backup/folder.h"
#include "core/backup/kept.h"
#include "core/backup/passes.h"
#include "core/net/store_adapter.h"
#include "core/store/message_queries.h"
#include "core/store/settings.h"

namespace nolvane::app {
namespace {

// In milliseconds: five minutes, an hour and a day. The first is both the usual distance between
// passes and the first wait after a failure.
constexpr std::int64_t kBackupEveryMs = 300'000;
constexpr std::int64_t kBackoffCapMs = 3'600'000;
constexpr std::int64_t kThinEveryMs = 86'400'000;

// Gives now - then, held at the ends of the range instead of overflowing. With now = -2 and then =
// the largest value, the true result is one below the smallest value, so the smallest is returned.
// A time lying in the future gives a negative result, which is below the waits it is compared
// with.
std::int64_t saturating_since(std::int64_t now, std::int64_t then) {
  std::int64_t out = 0;
  if (__builtin_sub_overflow(now, then, &out)) {
    return then > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return out;
}

// The wait after `failures` failed passes in a row: 5 minutes, doubling,
// at most an hour.
std::int64_t backoff_ms(std::uint32_t failures) {
  if (failures == 0) return 0;
  std::int64_t wait = kBackupEveryMs;
  // One failure waits 5 minutes, then 10, 20 and 40; the fifth would reach 80 and is cut to 60.
  // The loop stops once the cap is reached, so a huge count can neither overflow the wait nor keep
  // the loop running.
  for (std::uint32_t i = 1; i < failures && wait < kBackoffCapMs; ++i) wait *= 2;
  return std::min(wait, kBackoffCapMs);
}

void report(std::string_view text) { hook::report_error(text); }

}  // namespace

void finish_restore_files(AppHandle& app) {
  const std::shared_ptr<SharedCore>& core = app.state.core();
  CoreLock lock = lock_app_state(*core);
  if (lock->backup_running || lock->busy || !lock->restored_backup_folder || !lock->device) return;
  // Copied, because the lock is given up to the loan below.
  const std::filesystem::path folder = *lock->restored_backup_folder;
  auto now = now_unix_ms(app.state.clock());
  if (!now) {
    lock.unlock();
    report(now.error());
    return;
  }
  // A placeholder: once the client is lent, one of the three branches below replaces it.
  expected<core::backup::KeptFilesReport, std::string> outcome = unexpected(std::string());
  {
    auto lent = LentDevice::lend(core, std::move(lock), LongJob::Backup);
    // The folder is still set here, so a later pass tries again.
    if (!lent) return;
    auto store = core::net::store_of(lent->client(), "bringing back kept files");
    if (!store) {
      outcome = unexpected(store.error().to_string());
    } else if (auto brought = core::backup::bring_back_kept_files(**store, folder, *now); brought) {
      outcome = std::move(*brought);
    } else {
      outcome = unexpected(brought.error().to_string());
    }
  }
  {
    CoreLock after = lock_app_state(*core);
    // Cleared after a failure as well: once the client was lent, the files of a restore are tried
    // one time and the failure is reported, not repeated on each pass.
    after->restored_backup_folder.reset();
  }
  if (!outcome) {
    report("the backup's files could not be brought back: " + outcome.error());
  } else if (!outcome->problems.empty()) {
    report(fmt::format("some files are not in the backup: {}", fmt::join(outcome->problems, "; ")));
  } else {
    emit_event(app, "changed", json::Value());
  }
}

void share_recovery_key(AppHandle& app) {
  commands::ShareOutcome outcome = commands::share_recovery_key(app.state.core(), commands::ShareBy::Loop);
  if (outcome.kind == commands::ShareOutcome::Kind::Failed) report(outcome.text);
}

void backup_upkeep(AppHandle& app) { backup_upkeep_on(app, core::backup::system_disk()); }

// Decides under the lock whether a pass is due, then lets it go, since run_backup takes the lock
// itself.
void backup_upkeep_on(AppHandle& app, core::backup::BackupDisk& disk) {
  const std::shared_ptr<SharedCore>& core = app.state.core();
  auto now = now_unix_ms(app.state.clock());
  if (!now) {
    report(now.error());
    return;
  }
  {
    CoreLock lock = lock_app_state(*core);
    if (lock->backup_running || lock->busy || !lock->device) return;
    auto store = commands::store_of_state(*lock);
    if (!store) return;
    auto on = core::backup::backup_is_on(**store);
    if (!on) {
      lock.unlock();
      report("the backup setting could not be read: " + on.error().to_string());
      return;
    }
    if (!*on) return;
    auto place = core::backup::backup_place(**store);
    if (!place) {
      lock.unlock();
      report("the backup folder could not be read: " + place.error().to_string());
      return;
    }
    // Stays empty when there is no backup place or no head time can be had from it.
    std::optional<std::int64_t> head;
    if (*place) head = core::backup::backup_head_time(**place);
    auto newest = core::store::last_sent_at(**store);
    if (!newest) {
      lock.unlock();
      report("the newest message could not be read for the backup: " + newest.error().message());
      return;
    }
    // If this cannot be read, it counts as no need, and the other conditions decide.
    const bool needed = core::backup::backup_health(**store).value_or(false);
    // Rows changed (an edit, a reaction, a new display name, a moved read
    // position, a room's new name) are owed a pass though no message is newer.
    const bool changed = core::store::changed_in_place(**store).value_or(false) ||
                         core::store::rows_moved(**store).value_or(false);
    // The last noted attempt goes before the head's time, so that failed passes also keep their
    // distance; the head serves until an attempt is noted.
    const std::optional<std::int64_t> reference =
        lock->last_backup_attempt_at ? lock->last_backup_attempt_at : head;
    // A pass is due at once when there is neither an attempt nor a head, or when the health check
    // asks for one. Otherwise five minutes must have gone by and something must be owed. With head
    // and attempt at 10:00, 10:04 is too early; at 10:05 a message newer than the head or a
    // changed row makes it due, and without either it is not.
    bool due = (!lock->last_backup_attempt_at && !head) || needed ||
               (reference && saturating_since(*now, *reference) >= kBackupEveryMs &&
                (!head || (*newest && **newest > *head) || changed));
    // After failed passes the next one waits, however often it is asked for.
    if (due && lock->backup_failures > 0 && lock->last_backup_attempt_at &&
        saturating_since(*now, *lock->last_backup_attempt_at) < backoff_ms(lock->backup_failures)) {
      // Overrides the health check too: after three failures the wait is 20 minutes, so a pass
      // asked for 15 minutes after the last attempt is put off.
      due = false;
    }
    if (!due) return;
    // Noted before the pass runs, so that one that fails counts as an attempt and the back-off is
    // measured from its start.
    lock->last_backup_attempt_at = *now;
  }
  auto done = commands::run_backup(core, *now, disk);
  if (done) {
    emit_event(app, "changed", json::Value());
    return;
  }
  // Another job took the store after the check above. This is neither counted nor reported as a
  // failure, though the attempt's time stays noted.
  if (done.error() == commands::kBackupRunning) return;
  CoreLock lock = lock_app_state(*core);
  // Stops at the largest value, as wrapping round to 0 would end the back-off.
  if (lock->backup_failures < std::numeric_limits<std::uint32_t>::max()) ++lock->backup_failures;
  // The same text is reported once until a successful pass clears it. The count is raised before
  // this check, so the wait grows during silent failures too.
  if (lock->reported_backup_error == done.error()) return;
  lock->reported_backup_error = done.error();
  lock.unlock();
  report(done.error());
}

void thinning_upkeep(AppHandle& app) {
  const std::shared_ptr<SharedCore>& core = app.state.core();
  {
    CoreLock lock = lock_app_state(*core);
    if (!lock->connection_up || !lock->device) return;
    auto now = now_unix_ms(app.state.clock());
    if (!now) {
      lock.unlock();
      report(now.error());
      return;
    }
    // With no thinning noted yet, the first call with a connection and a device goes ahead.
    if (lock->last_thinning_at && saturating_since(*now, *lock->last_thinning_at) < kThinEveryMs) return;
    // Set before the work and under the lock of the check, so a thinning that fails also waits a
    // day before the next try.
    lock->last_thinning_at = *now;
  }
  auto thinned = commands::thin_kept_files(*core);
  if (!thinned) {
    report(thinned.error());
  } else if (thinned->count != 0) {
    // The page is told only if something was thinned.
    emit_event(app, "changed", json::Value());
  }
}

}  // namespace nolvane::app
