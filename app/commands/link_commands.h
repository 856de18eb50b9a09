// Linking another computer from this one: showing a code or a QR code,
// waiting for the new computer (a task that reports through the window event
// "link"), approving, declining or cancelling. The pairing lives in
// CoreState::open_pairing between the commands.
//
// Every command takes the state lock. The wait task takes it once per turn of
// at most 0.5 s; link_approve lends this device's client out per step (the
// sends, each turn of the ready wait, each room, the sealing), with the lock
// let go while the relay answers, and uploads the history without it, with
// approving_new_device set throughout so that no other linking command, no
// server change and no account deletion starts meanwhile. Every error has
// passed ui_error; events carry scrubbed texts and are emitted unlocked.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "app/support/guards.h"
#include "core/net/error.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kAlreadyWaitingShow =
    "a new device is already being waited for; cancel that first";
inline constexpr std::string_view kAlreadyWaiting = "a new device is already being waited for";
inline constexpr std::string_view kNoCodeOpen = "no link code is open; show one first";
inline constexpr std::string_view kNothingToApprove = "no link is waiting to be approved";
inline constexpr std::string_view kNothingToDecline = "no link is waiting to be declined";
inline constexpr std::string_view kNoDeviceJoined = "no new device joined within five minutes";

inline constexpr std::chrono::seconds kLinkWait{300};
inline constexpr std::chrono::milliseconds kLinkTurn{500};
// The pause before the next turn when a backup or other long work has the store.
inline constexpr std::chrono::milliseconds kSkippedTurnPause{50};
// Between the short looks at a relay answer waited for with the state free.
inline constexpr std::chrono::milliseconds kAnswerLook{20};

// The wait's text on this computer: a wrong code (or a changed message)
// "the code was wrong or already used; show a new code and try again",
// anything else "linking failed: {}".
std::string link_code_error_text(const core::net::NetError& error);
// The same on the new computer: "the code was wrong; get a new one on your
// other device", anything else "linking failed: {}".
std::string link_code_wrong_text(const core::net::NetError& error);

// The pauses of a turn skipped because the store is away; tests count them.
class LinkPause {
 public:
  virtual ~LinkPause() = default;
  // False when the program is ending and the task should stop.
  virtual bool pause(std::chrono::milliseconds duration) = 0;
};
// Waits on the task pool's stop signal.
class PoolLinkPause final : public LinkPause {
 public:
  explicit PoolLinkPause(TaskPools& pools) : pools_(pools) {}
  bool pause(std::chrono::milliseconds duration) override { return pools_.sleep_for(duration); }

 private:
  TaskPools& pools_;
};

// The wait task that link_wait starts, with awaiting_new_device already set:
// turns until a candidate, an error, the pairing's disappearance or 300 s
// from when link_wait was called (on the state's clock; the caller fixes it,
// since the task may start late), each emitting one "link" event; a cleared
// flag ends it without one. Without a deadline the 300 s start now.
void wait_for_new_device(AppHandle& app, LinkPause& pause,
                         std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
// link_approve's work with its pause seam.
CommandResult approve_new_device_command(AppHandle& app, LinkPause& pause);

CommandResult link_show_code_body(AppHandle& app, const CommandArgs& args);
CommandResult link_show_qr_body(AppHandle& app, const CommandArgs& args);
CommandResult link_wait_body(AppHandle& app, const CommandArgs& args);
CommandResult link_approve_body(AppHandle& app, const CommandArgs& args);
CommandResult link_decline_body(AppHandle& app, const CommandArgs& args);
CommandResult link_cancel_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::commands
