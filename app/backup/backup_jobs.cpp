/*
 * Carries out a backup pass and the sending of a recovery key over the device's client, which is
 * lent out of the shared state for the slow part. Both check the state under its lock, work over
 * the lent client, then record the result under the lock. A key waiting to be shared lives in two
 * places: keep_key_to_share fills the state and then the store, send_key removes the stored copy
 * once the key is sent, and share_recovery_key then drops the one in the state.
 */
#include "app/backup/backup_jobs.h"

#include <optional>
#include <utility>

#include "app/errors/readable.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "base/encoding.h"
#include "core/backup/folder.h"
#include "core/backup/passes.h"
#include "core/backup/recovery_key.h"
#include "core/net/store_adapter.h"
#include "core/ops/settings_ops.h"
#include "core/store/settings.h"

namespace nolvane::app::commands {

expected<void, std::string> run_backup(const std::shared_ptr<SharedCore>& core, std::int64_t now,
                                       core::backup::BackupDisk& disk) {
  std::optional<std::string> failure;
  {
    CoreLock lock = lock_app_state(*core);
    if (lock->backup_running) return unexpected(std::string(kBackupRunning));
    // The lock is moved into the loan, so the state must not be touched through it from here on; a
    // new lock is taken after the block.
    NV_TRY(LentDevice lent, LentDevice::lend(core, std::move(lock), LongJob::Backup));
    auto store = core::net::store_of(lent.client(), "the backup");
    if (!store) return unexpected(store.error().to_string());
    auto pass = core::backup::write_backup(**store, now, disk);
    if (!pass) {
      // A write failure's own text, so that "could not be written" is said once.
      const core::backup::BackupError& error = pass.error();
      const std::string cause =
          error.kind() == core::backup::BackupError::Kind::Write ? error.text() : error.to_string();
      // Worded here because naming people needs the store, which is at hand only during the loan.
      failure = error_text_with_names(**store, "the backup could not be written: " + cause);
    }
  }
  CoreLock lock = lock_app_state(*core);
  if (failure) return unexpected(std::move(*failure));
  // Reached on success alone. After a failure the count and the last text are left to
  // backup_upkeep_on, which raises the one and compares the other.
  lock->reported_backup_error.reset();
  lock->backup_failures = 0;
  return {};
}

namespace {

// What sending the key met over the lent client. A connection found gone is
// an outage, not a failure of the share: the banner tells it, and the key
// waits for the next connection.
struct ShareStep {
  bool outage = false;
  std::optional<std::string> cause;
};

ShareStep send_key(core::net::RelayClient& client, const Bytes& sealed) {
  ShareStep step;
  auto sent = core::net::send_sealed_setting(client, core::backup::kBackupKeySetting, sealed);
  if (!sent) {
    if (core::net::connection_lost(client, sent.error())) {
      // Dead, so that the loop connects again instead of lending it anew.
      client.mark_dead();
      step.outage = true;
      return step;
    }
    step.cause = sent.error().to_string();
  } else if (auto store = core::net::store_of(client, "putSetting"); store) {
    // The stored copy goes only after the send succeeded. If it cannot be removed, the step has a
    // cause and counts as failed, so the state keeps the key and a later call sends it again.
    if (auto removed = core::store::remove_local_setting(**store, kUnsharedKeySetting); !removed) {
      step.cause = removed.error().message();
    }
  }
  if (step.cause) {
    if (auto store = core::net::store_of(client, "putSetting"); store) {
      step.cause = error_text_with_names(**store, *step.cause);
    }
  }
  return step;
}

}  // namespace

ShareOutcome share_recovery_key(const std::shared_ptr<SharedCore>& core, ShareBy by) {
  CoreLock lock = lock_app_state(*core);
  if (!lock->recovery_key_to_share || !lock->connection_up || lock->backup_running || lock->busy) return {};
  // A copy, because the lock is not held while the key is sent and the state's key may be replaced
  // meanwhile.
  const Bytes sealed = *lock->recovery_key_to_share;
  const auto work = [&sealed](core::net::RelayClient& client) { return send_key(client, sealed); };
  std::optional<ShareStep> step;
  if (by == ShareBy::Loop) {
    step = over_background_lending(lock, work);
  } else if (auto ran = over_lent_client(lock, work); ran) {
    step = std::move(*ran);
  }
  // No result means the client was not lent, so nothing was sent and the key goes on waiting.
  if (!step) return {};
  // Comes before the outage return, so that a client send_key has just marked dead is noted in
  // that case too.
  note_dead_connection(*lock);
  if (step->outage) return {};
  if (!step->cause) {
    // If another key was put in the state during the send, the two differ and the newer one stays
    // to be sent next.
    if (lock->recovery_key_to_share == sealed) lock->recovery_key_to_share.reset();
    lock->reported_share_error.reset();
    return {ShareOutcome::Kind::Shared, {}};
  }
  std::string text = "the recovery key could not be shared with your other devices: " + *step->cause;
  if (lock->reported_share_error == text) return {};
  lock->reported_share_error = text;
  return {ShareOutcome::Kind::Failed, std::move(text)};
}

expected<void, std::string> keep_key_to_share(CoreState& state, const Bytes& sealed) {
  // Shared from memory in this run even when the store cannot keep it.
  state.recovery_key_to_share = sealed;
  // Forgets the last text, so that a failure to share the new key is told even when it reads the
  // same as the old key's.
  state.reported_share_error.reset();
  NV_TRY(core::store::Store * store, store_of_state(state));
  // The sealed bytes are stored as base64 because a JSON string cannot hold arbitrary bytes.
  if (auto kept =
          core::store::put_local_setting(*store, kUnsharedKeySetting, json::Value(base64_encode(sealed)));
      !kept) {
    return unexpected("the new recovery key could not be kept for sharing: " + kept.error().message());
  }
  return {};
}

}  // namespace nolvane::app::commands
