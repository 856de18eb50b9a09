// The stage a computer between stages is in, for the `status` command: an
// unfinished restore or start-over, a store that did not open, or a login
// that found an existing account and waits for this computer to be linked.
// Pure; the caller reads the inputs under the state lock.
#pragma once

#include <optional>
#include <string>

#include "app/rows/account_rows.h"
#include "base/expected.h"

namespace nolvane::app::checks {

struct SetupStageInputs {
  std::string server;                              // the relay address in use
  bool restore_unfinished = false;                 // "restoreUnfinished" of "app.json"
  bool start_over_pending = false;                 // false while the store is not open
  std::optional<std::string> store_closed_reason;  // why the store is not open
  bool link_waiting = false;                       // a login left this computer to be linked
  std::optional<std::string> login_notice;         // a sentence that login left for the link page
  bool keyring_locked = false;                     // the store is closed only by a locked keyring
};

inline constexpr std::string_view kRestoreUnfinishedMessage =
    "The restore did not finish. Log in again to finish it.";
inline constexpr std::string_view kStartOverUnfinishedMessage =
    "You started over but did not finish. Finish starting over to use this computer.";
inline constexpr std::string_view kAccountExistsMessage =
    "This account already exists. Add this computer from one of your other devices (Settings → Devices → "
    "Link a device).";

// The first rule that applies: an unfinished restore, then an unfinished
// start-over (each "link" while a login waits, else "login"), then a store
// closed by a locked keyring ("login" with the reason and keyringLocked, where
// the page offers "Try again"), then any other closed store's reason as the
// failure, then a waiting link. None when no
// rule applies and `status` decides by itself. Every answer carries `server`.
[[nodiscard]] expected<std::optional<rows::AppStatus>, std::string> setup_stage_status(
    const SetupStageInputs& inputs);

}  // namespace nolvane::app::checks
