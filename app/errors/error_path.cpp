/*
 * Takes an error's text through scrubbing and into the kept list, then returns it or sends it to
 * the window's sink. Reporting builds on `ui_error`, so an error is kept even when no sink is
 * installed or the sink throws.
 */
#include "app/errors/error_path.h"

#include <chrono>
#include <utility>

#include "app/errors/scrub.h"
#include "base/json.h"

namespace nolvane::app {

std::int64_t kept_error_time(const Clock& clock) {
  auto since = clock.since_epoch();
  if (!since || since->count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*since).count();
}

void ErrorPath::set_event_sink(platform::EventSink* sink) {
  std::lock_guard lock(sink_mutex_);
  sink_ = sink;
}

std::string ErrorPath::ui_error(std::string_view text) {
  std::string scrubbed = scrub_error_text(text);
  kept_.keep_error(scrubbed, kept_error_time(clock_));
  return scrubbed;
}

bool ErrorPath::report_error(std::string_view text) {
  // Done before the sink mutex is taken, so a slow emit does not delay the keeping of other
  // errors.
  const std::string scrubbed = ui_error(text);
  std::lock_guard lock(sink_mutex_);
  if (sink_ == nullptr) return false;
  // The error path never fails, whatever the window does.
  try {
    sink_->emit("error", json::quote(scrubbed));
    return true;
  } catch (...) {
    return false;
  }
}

ErrorPath& process_error_path() {
  static ErrorPath path(process_kept_errors(), system_clock());
  return path;
}

}  // namespace nolvane::app
