// The error path: every error that reaches a person is scrubbed, kept in
// the kept-error list and either handed back as a command's error
// (ui_error) or shown through the window event "error" (report_error).
// Neither fails nor waits for the CoreState lock; both may be called from
// any thread, also while the caller holds that lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "app/errors/kept_errors.h"
#include "base/clock.h"
#include "platform/event_sink.h"

namespace nolvane::app {

// The time an error is kept with: ms since 1970, 0 when the clock reads a
// time before 1970 or cannot be read.
std::int64_t kept_error_time(const Clock& clock);

class ErrorPath {
 public:
  ErrorPath(KeptErrors& kept, const Clock& clock) : kept_(kept), clock_(clock) {}
  ErrorPath(const ErrorPath&) = delete;
  ErrorPath& operator=(const ErrorPath&) = delete;

  // Start-up installs the window's sink, and clears it (null) before the
  // window goes; without one report_error only keeps. The sink is called
  // with the path's own sink mutex held, so that clearing it waits for an
  // emit in flight; it must not call back into the path.
  void set_event_sink(platform::EventSink* sink);

  // Scrubs a command's error, keeps it and gives the scrubbed text back.
  std::string ui_error(std::string_view text);

  // Scrubs and keeps an error of background work and emits it as "error"
  // with the text as a JSON string; whether a sink took it, which callers
  // may ignore.
  bool report_error(std::string_view text);

 private:
  KeptErrors& kept_;
  const Clock& clock_;
  std::mutex sink_mutex_;
  platform::EventSink* sink_ = nullptr;
};

// The process's error path, on the system clock and process_kept_errors().
ErrorPath& process_error_path();
inline std::string ui_error(std::string_view text) { return process_error_path().ui_error(text); }
inline bool report_error(std::string_view text) { return process_error_path().report_error(text); }

}  // namespace nolvane::app
