/*
 * Turns the outcome of a sync pass into what the person sees: events, error reports, the rooms'
 * sync errors and a batch of notifications. A finished or failed pass goes through
 * core_event_forwarder, rooms read early through forward_pass_part, and a pass that ended part way
 * through forward_stopped_pass. They share the CoreState, whose lock the caller holds, and each
 * returns its notifications for the caller to show later.
 */
#include "app/loop/event_forwarder.h"

#include <fmt/format.h>

#include <limits>
#include <map>
#include <string>

#include "app/errors/scrub.h"
#include "app/notify/notifications.h"
#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/support/readable_texts.h"
#include "core/net/store_adapter.h"

namespace nolvane::app {

void emit_connection(AppHandle& app, std::string_view state, std::string_view message) {
  json::Value payload = json::Object{};
  payload.set("state", json::Value(state));
  payload.set("message", json::Value(scrub_error_text(message)));
  emit_event(app, "connection", payload);
}

namespace {

// The last text of a room wins.
void join_refused_rooms(CoreState& state, const core::net::SyncReport& report) {
  for (const auto& [room, text] : report.refused_rooms) state.room_sync_errors.insert_or_assign(room, text);
}

std::vector<Notification> changed_and_notifications(AppHandle& app, CoreState& state) {
  emit_event(app, "changed", json::Value());
  return new_message_notifications(app.state, state);
}

}  // namespace

void report_sync_findings(CoreState& state, const core::net::SyncReport& report, PassEnd end) {
  if (report.key_reset_error) {
    hook::report_error(
        readable_if_open(state, "checking who started over failed: " + *report.key_reset_error));
  }
  for (const auto& [file, text] : report.kept_file_failures) {
    hook::report_error(readable_if_open(state, fmt::format("the file {} could not be kept: {}", file, text)));
  }
  for (const std::string& text : report.ask_errors) hook::report_error(readable_if_open(state, text));
  for (const auto& dropped : report.welcomes_dropped) {
    hook::report_error(readable_if_open(
        state, fmt::format("{} was not let into room {}: the relay refused the Welcome for good: {}",
                           dropped.identity, dropped.room, dropped.reason)));
  }

  // Clearing first makes a whole pass replace the map: a room that failed before and is not
  // refused now loses its error. After a stopped pass the old entries stay, since their rooms may
  // not have been reached.
  if (end == PassEnd::Whole) state.room_sync_errors.clear();
  join_refused_rooms(state, report);
}

std::vector<Notification> core_event_forwarder(AppHandle& app, CoreState& state, SyncOutcome outcome,
                                               LoopConnection& loop, const Clock& clock,
                                               const RandomFill& random, PassEnd end) {
  if (!outcome) {
    if (note_dead_connection(state)) {
      // The outage flag lets only the first failure in a row send the event; later ones just
      // lengthen the wait.
      if (!loop.outage) {
        loop.outage = true;
        emit_connection(app, "reconnecting", kConnectionLost);
      }
      // Without the limit the counter would wrap to 0 and the back-off would start over.
      if (loop.attempts < std::numeric_limits<std::uint32_t>::max()) ++loop.attempts;
      // Uses the count that includes this failure, so the first one waits as attempt 1.
      loop.next_attempt = clock.steady_now() + reconnect_delay(loop.attempts, random);
    } else {
      hook::report_error(outcome.error());
    }
    return {};
  }
  report_sync_findings(state, *outcome, end);
  return changed_and_notifications(app, state);
}

std::vector<Notification> forward_pass_part(AppHandle& app, CoreState& state,
                                            const core::net::SyncReport& read) {
  join_refused_rooms(state, read);
  return changed_and_notifications(app, state);
}

std::vector<Notification> forward_stopped_pass(AppHandle& app, CoreState& state,
                                               const core::net::SyncReport& report, Since since) {
  // The copy has to be made before the findings change the map. After steps it is left empty,
  // because that case returns before the comparison.
  const std::map<std::string, std::string> errors_before =
      since == Since::Nothing ? state.room_sync_errors : std::map<std::string, std::string>{};
  report_sync_findings(state, report, PassEnd::Stopped);
  if (since == Since::Steps) return changed_and_notifications(app, state);
  // Nothing was read since the last `changed`; a room's new sync error
  // still has to reach the page.
  if (state.room_sync_errors != errors_before) emit_event(app, "changed", json::Value());
  return {};
}

}  // namespace nolvane::app
