/*
 * Runs one sync pass on request. The steps up to the pass run under the state lock, and the first
 * error among them ends the command. The exchange and the refresh get only the app handle, so they
 * start after the unlock, and their outcome does not alter the null reply.
 */
#include "app/commands/sync.h"

#include "app/errors/error_path.h"
#include "app/loop/event_forwarder.h"
#include "app/loop/exchange.h"
#include "app/loop/published_agents.h"
#include "app/notify/notifications.h"
#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/support/relay_failure.h"
#include "core/sync/sync_pass.h"

namespace nolvane::app::commands {

CommandResult sync_body(AppHandle& app, const CommandArgs&) {
  CoreLock lock = lock_app_state(*app.state.core());
  if (auto connected = connect_this_device(lock); !connected) return unexpected(ui_error(connected.error()));
  set_arrival_baseline(*lock);
  auto report =
      over_lent_client(lock, [](core::net::RelayClient& client) { return core::net::sync_pass(client); });
  if (!report) return unexpected(ui_error(report.error()));
  // Two layers can fail: the check above covers the outer result, this one the pass's own result
  // inside it.
  if (!*report) {
    return unexpected(
        ui_error(relay_failure_text(*lock, report->error(), "sync failed: " + report->error().to_string())));
  }
  report_sync_findings(*lock, **report);
  lock.unlock();

  exchange_with_own_devices(app);
  // A read of everything again: the own agents listed by the directory too.
  refresh_published_agents(app);

  // Built under a second short lock, shown once that lock is gone.
  std::vector<Notification> batch;
  {
    CoreLock again = lock_app_state(*app.state.core());
    batch = new_message_notifications(app.state, *again);
  }
  show_notifications(app, batch);
  emit_event(app, "changed", json::Value());
  return CommandResult(std::in_place, nullptr);
}

}  // namespace nolvane::app::commands
