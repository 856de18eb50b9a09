// Window events to the page ("changed", "error", "attachments", ...). The GTK
// window evaluates the bridge's emitter on the main thread; the test host
// writes {event,payload} frames to its bridge socket. Callable from any
// thread; a failure to deliver is dropped, as the app ignores it anyway.
#pragma once

#include <string_view>

namespace nolvane::platform {

class EventSink {
 public:
  virtual ~EventSink() = default;

  // `payload_json` is one JSON value as text ("null" for none).
  virtual void emit(std::string_view event, std::string_view payload_json) = 0;
};

}  // namespace nolvane::platform
