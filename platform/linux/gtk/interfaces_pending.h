// TEMPORARY: the desktop interfaces the app calls, declared here only until
// platform/window.h and its siblings land; the GTK classes derive from them
// and move onto the real headers then.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvane::platform {

// The one window "main". Safe from any thread: requests are carried out on
// the main thread; failures are ignored.
class Window {
 public:
  virtual ~Window() = default;
  virtual void show() = 0;  // shows and focuses; a minimised window stays minimised
  virtual void hide() = 0;
  virtual void set_title(std::string title) = 0;
};

// The tray icon; it lives until the process ends.
class Tray {
 public:
  virtual ~Tray() = default;
};

// Desktop notifications. Safe from any thread.
class Notifier {
 public:
  virtual ~Notifier() = default;
  // True when the notification service took it.
  virtual bool show(std::string_view title, std::string_view body) = 0;
};

// File dialogs. Blocks the calling thread until the person answers; none
// (or an empty list) when cancelled.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::vector<std::filesystem::path> open_files(std::string_view title) = 0;
  virtual std::optional<std::filesystem::path> pick_folder(std::string_view title) = 0;
  virtual std::optional<std::filesystem::path> save_file(std::string_view title,
                                                         std::string_view suggested_name) = 0;
};

// Opens addresses and folders in the system's programs. The error is the
// system's text.
class Opener {
 public:
  virtual ~Opener() = default;
  virtual std::optional<std::string> open_address(std::string_view address) = 0;
  virtual std::optional<std::string> open_path(const std::filesystem::path& path) = 0;
};

// Window events to the page. Safe from any thread; a failure is ignored.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, std::string_view payload_json) = 0;
};

}  // namespace nolvane::platform
