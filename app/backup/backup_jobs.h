// The two long jobs of the folder backup: one backup pass, which lends this
// device's client out under backup_running, and sending a new recovery key's
// "backup.key" setting to the relay, which lends it as other relay work does.
// Each holds the state lock only to take the client and put it back; called
// by the backup commands and by the background loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/state.h"
#include "base/expected.h"
#include "core/backup/disk.h"

namespace nolvane::app::commands {

// Kept with the state, which reads it whenever a store opens.
using app::kUnsharedKeySetting;

// One pass at `now`. Fails with kBackupRunning while a job has the store
// (the loop passes over exactly that text), the closed store's text, or
// "the backup could not be written: {}" with people's ids named. A success
// clears reported_backup_error and the loop's back-off.
[[nodiscard]] expected<void, std::string> run_backup(
    const std::shared_ptr<SharedCore>& core, std::int64_t now,
    core::backup::BackupDisk& disk = core::backup::system_disk());

struct ShareOutcome {
  enum class Kind { Nothing, Shared, Failed };
  Kind kind = Kind::Nothing;
  std::string text;  // for Failed: a text not reported before
};

// Who sends the key: the background loop lends the client as its other
// relay work (over_background_lending), a command as commands do
// (over_lent_client).
enum class ShareBy { Loop, Command };

// Sends recovery_key_to_share while the connection is up and the store
// free; otherwise nothing. The page's reads and posts go on meanwhile. A
// failure keeps the key for a later call and is given only when its text
// differs from the last one given; a connection found gone is no failure:
// it is marked dead and the key is sent after the next connect.
ShareOutcome share_recovery_key(const std::shared_ptr<SharedCore>& core, ShareBy by);

// Keeps a newly stored key's sealed setting to be shared, in the state and
// in the store. Under the lock, with the store open. A store that cannot
// keep it fails, but the state still holds the key for this run.
[[nodiscard]] expected<void, std::string> keep_key_to_share(CoreState& state, const Bytes& sealed);

}  // namespace nolvane::app::commands
