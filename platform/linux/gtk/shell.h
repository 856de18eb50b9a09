// The desktop shell on GTK 3 and WebKitGTK 4.1: one GtkApplication per
// application id (a second launch with the same id activates the first and
// exits), the window "main" showing the
// embedded front end from nolvane://localhost/, and the command bridge
// between the page and the dispatcher.
//
// Every GTK call happens on the thread that called run(), the main thread.
// The interfaces it hands out (window, events, tray, notifier, dialogs,
// opener) may be used from any thread after on_ready ran; they marshal onto
// the main thread. GTK and WebKit headers stay in the .cpp files.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dialogs.h"
#include "platform/event_sink.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "platform/tray.h"
#include "platform/window.h"

namespace nolvane::platform::gtk {

// One file of the front end as the page gets it.
struct ServedFile {
  std::string body;
  std::string content_type;
  bool with_policy = false;  // HTML: the policy header goes with it
};

// Answers a bridge call once, from any thread: a JSON result, or an error text.
struct Answer {
  std::function<void(std::string json)> ok;
  std::function<void(std::string text)> fail;
};

struct ShellHooks {
  // The single instance's id: a second launch with it shows this window.
  std::string application_id;
  // The id the desktop entry, the icons and the window class go by.
  std::string desktop_id;
  // The window "main" as the built-in configuration gives it.
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  std::string policy;
  // The file for a request path (lookup order is the caller's).
  std::function<ServedFile(std::string_view path)> serve;
  // Every command from the page: name, arguments as JSON text, answer.
  std::function<void(std::string cmd, std::string args_json, Answer answer)> dispatch;
  // Runs once on the main thread when the window exists and the tray can be
  // built; a returned text ends the process with 101 after printing it.
  std::function<std::optional<std::string>()> on_ready;
  // The close was prevented; hiding, or quitting when no tray host shows the
  // icon, is the hook's.
  std::function<void(bool tray_host)> on_close;
  std::function<void(bool focused)> on_focus;
  std::function<void(std::vector<std::string> paths)> on_drop;
  bool debug_log = false;
  // Debug only: an image address the page tries to load, to show the policy holds.
  std::string debug_image_probe;
};

class Shell {
 public:
  explicit Shell(ShellHooks hooks);
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  // Runs the application until "Quit nolvane" or Ctrl+Q; the exit status. A
  // second instance activates the first and returns 0.
  int run(int argc, char** argv);

  // After run, once the app's tasks have ended or been given up on: runs
  // the window work they queued, then drops whatever they ask for later
  // (no GTK call happens off this thread, with or without a loop).
  void close_main_thread();

  Window& window();
  EventSink& events();
  Tray& tray();
  Notifier& notifier();
  Dialogs& dialogs();
  Opener& opener();

  // Whether a navigation target is one of the embedded pages.
  static bool is_own_page(std::string_view uri);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::platform::gtk
