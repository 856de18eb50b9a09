// The main window and the event loop as the app drives them. The GTK
// implementation lives in platform/linux; tests and the test host use the
// recording version in platform/testing/recording.h.
//
// Every method may be called from any thread: the implementation carries the
// request to the main thread. Failures are the shell's business and are never
// reported to the app (a hidden window that cannot be shown stays hidden).
#pragma once

#include <string_view>

namespace nolvane::platform {

class Window {
 public:
  virtual ~Window() = default;

  virtual void show() = 0;
  virtual void hide() = 0;
  // Brings the window to the front with the keyboard focus; a minimised
  // window stays minimised.
  virtual void focus() = 0;
  virtual void set_title(std::string_view title) = 0;
  // Ends the event loop; the process then exits with `status`.
  virtual void quit(int status) = 0;
};

}  // namespace nolvane::platform
