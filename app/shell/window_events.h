// The window and tray side of the app: the tray menu and its handlers, the
// window's own events (close hides, or quits where no tray host shows the
// icon; focus resets the unread count; drops become pending attachments),
// and the tray notice shown once ever. The title and the desktop
// notifications are app/support/desktop_notifications.h.
//
// The handlers run on the main thread and take only the window mutex, never
// the state lock, so they never wait for a command or the background work.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/support/app_handle.h"
#include "app/support/desktop_notifications.h"
#include "platform/tray.h"

namespace nolvane::app {

inline constexpr std::string_view kTrayNoticeBody =
    "nolvane keeps running in the tray; quit it from the tray menu.";

void hide_main_window(AppHandle& app);
void show_main_window(AppHandle& app);
void set_window_focus(AppHandle& app, bool focused);
// The first hiding ever tells the person that nolvane keeps running: once per
// run (AppState::tray_notice_shown) and once ever (trayNoticeShown in
// app.json). The notification itself goes out on the task pool.
void show_tray_notice_once(AppHandle& app);

// Ends the event loop with status 0: the tray's "quit", and closing the
// window where there is no tray to come back from.
void quit_app(AppHandle& app);

// The tray menu ("open", "quit") with its handlers; "quit" is quit_app. The
// tray is built before the app's handle exists: `handle` gives it once there
// and none before, when "open" and the icon do nothing and "quit" ends
// `window`'s loop with status 0.
platform::TrayMenu tray_menu(std::function<AppHandle*()> handle, platform::Window& window);

// The window events the shell reports; everything else (moves, resizes,
// drags that do not drop) is not reported.
struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, FilesDropped };
  Kind kind;
  std::vector<std::filesystem::path> paths;  // FilesDropped only
  // CloseRequested only: whether a tray host shows the icon. Without one the
  // hidden window could not be brought back, so closing quits and the tray
  // notice is not shown.
  bool tray_host = true;
};
// The shell prevents the close itself before calling this for CloseRequested.
void on_window_event(AppHandle& app, const WindowEvent& event);

}  // namespace nolvane::app
