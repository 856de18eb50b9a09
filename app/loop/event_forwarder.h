// What one sync pass of this device becomes for the person: the `connection`
// event when the connection turned out lost (with the loop's back-off
// advanced), error reports of the pass's findings, the rooms' sync errors,
// `changed`, and the batch of new-message notifications.
//
// Runs with the state lock held by its caller (the background loop, or the
// `sync` command for its findings); waits for nothing. The batch it gives is
// shown by the caller after the lock is released.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/state.h"
#include "app/support/app_handle.h"
#include "app/support/desktop_notifications.h"
#include "app/support/readable_texts.h"
#include "app/support/reconnect.h"
#include "base/clock.h"
#include "base/expected.h"
#include "core/ops/sync_report.h"

namespace nolvane::app {

inline constexpr std::string_view kConnectedAgain = "connected again";

// The background loop's connection state, owned by the loop's thread; the
// forwarder gets it by reference for the length of one call.
struct LoopConnection {
  bool outage = false;
  std::uint32_t attempts = 0;  // saturates at 4,294,967,295
  std::chrono::steady_clock::time_point next_attempt{};
};

// Sends `connection` {state, message}, the message scrubbed.
void emit_connection(AppHandle& app, std::string_view state, std::string_view message);

// The findings of a report, each through report_error in this order: the
// key-reset failure ("checking who started over failed: …"), each kept-file
// failure ("the file {} could not be kept: {}"), the ask errors, then each
// Welcome dropped for good; each made readable while the store is open.
// Then the report's refused rooms, the last text of a room winning, replace
// room_sync_errors (a whole pass) or join it (a pass that stopped part way:
// the rooms it did not reach keep theirs).
enum class PassEnd { Whole, Stopped };
void report_sync_findings(CoreState& state, const core::net::SyncReport& report,
                          PassEnd end = PassEnd::Whole);

// The outcome of a pass: its report, or the text "sync failed: …" already
// made readable.
using SyncOutcome = expected<core::net::SyncReport, std::string>;

// A failure while this device's client needs a reconnect clears
// connection_up, announces the outage once (setting `loop.outage`), adds one
// to the attempts and sets the next attempt by reconnect_delay, reporting
// nothing; any other failure is reported. A report becomes its findings,
// then `changed`, then the new-message notifications, which are given back;
// `end` as for report_sync_findings. Never fails.
std::vector<Notification> core_event_forwarder(AppHandle& app, CoreState& state, SyncOutcome outcome,
                                               LoopConnection& loop, const Clock& clock,
                                               const RandomFill& random, PassEnd end = PassEnd::Whole);

// Rooms a pass read ahead of the rest (those that notices named, before
// the sweep or during it): their refused rooms join room_sync_errors; then
// `changed`, then the new-message notifications, which are given back. The
// pass's other findings wait for its end.
std::vector<Notification> forward_pass_part(AppHandle& app, CoreState& state,
                                            const core::net::SyncReport& read);

// A pass that ended before its sweep was done (the client lent, replaced or
// disconnected while the loop gave way), with its report so far: its
// findings (report_sync_findings, joining room_sync_errors), then `changed`,
// then the new-message notifications, which are given back. `since` says
// whether the pass took a step since its last forward_pass_part (or since
// it began): after none, `changed` goes out only when room_sync_errors
// changed, and no notifications are sought.
enum class Since { Nothing, Steps };
std::vector<Notification> forward_stopped_pass(AppHandle& app, CoreState& state,
                                               const core::net::SyncReport& report, Since since);

}  // namespace nolvane::app
