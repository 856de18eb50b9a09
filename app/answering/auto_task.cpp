// The automatic-answer task: one pass per call. Under the state lock it
// scans and moves the mark; without it, it emits a `focus-message` window
// event per notice and shows the notices; then it sends one sealed
// "request" per start, its answer waited for with the lock let go.
#include "app/answering/auto_task.h"

#include <fmt/format.h>

#include <string>
#include <vector>

#include "app/answering/auto_starts.h"
#include "app/device.h"
#include "app/errors/readable.h"
#include "app/report_hook.h"
#include "app/support/desktop_notifications.h"
#include "app/support/lending.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/answering/records.h"
#include "core/net/store_adapter.h"
#include "core/ops/answer_requests.h"
#include "core/store/identity.h"
#include "core/store/settings.h"
#include "core/text/invisible.h"

namespace nolvane::app {

namespace {

constexpr std::string_view kAskFailed = "the agent could not be asked on its own: ";

std::string readable(CoreState& state, std::string text) {
  if (!state.device) return text;
  auto store = core::net::store_of(*state.device, "naming people in an error");
  if (!store) return text;
  return error_text_with_names(**store, text);
}

void show_auto_notices(AppHandle& app, const std::vector<answering::AutoNotice>& notices) {
  std::vector<Notification> batch;
  for (const answering::AutoNotice& notice : notices) {
    if (!notice.message.empty()) {
      json::Value payload;
      payload.set("room", notice.room);
      payload.set("message", notice.message);
      emit_event(app, "focus-message", payload);
    }
    batch.push_back(Notification{
        "nolvane", core::text::collapse_whitespace(core::text::show_invisible_characters(notice.text))});
  }
  if (!batch.empty()) show_notifications(app, batch);
}

// Sends the request of one start; clears `go_on` when the rest of the pass
// must be dropped.
void ask_for_start(AppHandle& app, const answering::AutoStartPlan& start, bool& go_on) {
  CoreLock lock = lock_app_state(*app.state.core());
  auto device = this_device_identity(*lock);
  if (!device) {
    hook::report_error(std::string(kAskFailed) + readable(*lock, device.error()));
    go_on = false;
    return;
  }
  auto now = now_unix_ms(app.state.clock());
  if (!now) return;
  const core::answering::AnswerRequest request{"answer",    start.request,   start.agent,
                                               start.room,  {start.message}, start.mode,
                                               start.start, *device,         *now};
  if (!lock->device) {
    go_on = false;
    return;
  }
  // The relay's answer is waited for with the lock let go.
  auto lent = over_background_lending(
      lock, [&](core::net::RelayClient& client) { return answering::send_auto_request(client, request); });
  if (!lent) {
    go_on = false;
    return;
  }
  expected<void, core::net::NetError>& sent = *lent;
  if (sent) return;
  const std::string text = sent.error().to_string();
  // The same start decided on another computer of the account: its worker
  // claims the work, and nobody needs to hear about it.
  if (text.find("already used for another request") != std::string::npos) {
    lock->work_waiting = true;
    return;
  }
  note_dead_connection(*lock);
  hook::report_error(std::string(kAskFailed) + readable(*lock, text));
}

}  // namespace

namespace answering {

using core::net::NetError;

expected<void, NetError> send_auto_request(core::net::RelayClient& client,
                                           const core::answering::AnswerRequest& request) {
  // The record goes as JSON text; one that cannot be written never leaves.
  if (!is_valid_utf8(json::write(json::to_value(request)))) {
    return unexpected(
        NetError::unexpected("the answer request could not be written: a text in it is not valid UTF-8"));
  }
  return core::net::send_answer_request(client, request.request, request.agent, request);
}

}  // namespace answering

void auto_answer_task(AppHandle& app) {
  auto now = now_unix_ms(app.state.clock());
  if (!now) return;
  answering::AutoScan scan;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (!lock->device) return;
    auto store = core::net::store_of(*lock->device, "scanning for automatic answers");
    if (!store) return;
    answering::ensure_auto_after(*lock, **store, *now);
    const answering::AutoNotifyContext context = answering::auto_notify_levels(app.state, **store);
    auto scanned = answering::scan_new_messages_for_agents(**store, *lock, *now, context);
    if (!scanned) {
      hook::report_error(error_text_with_names(**store, scanned.error()));
      return;
    }
    scan = std::move(*scanned);
    for (const std::string& text : scan.set_aside) hook::report_error(error_text_with_names(**store, text));
    if (scan.after && (!lock->auto_after || *lock->auto_after < *scan.after)) {
      lock->auto_after = *scan.after;
      (void)core::store::put_local_setting(**store, answering::kAutoAfterSetting, json::Value(*scan.after));
    }
  }
  if (scan.starts.empty() && scan.notices.empty()) return;
  show_auto_notices(app, scan.notices);
  bool go_on = true;
  for (const answering::AutoStartPlan& start : scan.starts) {
    ask_for_start(app, start, go_on);
    if (!go_on) return;
  }
}

}  // namespace nolvane::app
