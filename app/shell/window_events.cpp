/*
 * Carries window events and tray choices to the platform window and the window-side state.
 * on_window_event and the handlers that tray_menu builds are the ways in, and they share the
 * helpers for showing, hiding, focus and quitting. Hiding also clears the focus flag and may start
 * the tray notice, whose sending is left to the task pool.
 */
#include "app/shell/window_events.h"

#include <mutex>

#include "app/commands/attachments.h"
#include "app/report_hook.h"
#include "app/settings_file.h"

namespace nolvane::app {

void hide_main_window(AppHandle& app) {
  set_window_focus(app, false);
  app.platform.window.hide();
  show_tray_notice_once(app);
}

void show_main_window(AppHandle& app) {
  app.platform.window.show();
  app.platform.window.focus();
}

void set_window_focus(AppHandle& app, bool focused) {
  {
    std::lock_guard lock(app.state.window_mutex);
    app.state.window.window_focused = focused;
  }
  if (!focused) return;
  // Zeroed before the title is redrawn, so that the title no longer carries the old count.
  app.state.unread.store(0);
  refresh_window_title(app);
}

void show_tray_notice_once(AppHandle& app) {
  // exchange sets the flag and returns its old value in one step, so a second hiding in this run
  // stops here even when the first could not save the setting.
  if (app.state.tray_notice_shown.exchange(true)) return;
  // An unreadable file counts as not shown: telling twice beats never.
  auto shown = read_app_setting_tray_notice(app.state.profile());
  if (shown && *shown) return;
  if (auto written = write_app_setting_tray_notice(app.state.profile()); !written)
    hook::report_error("the tray notice could not be remembered: " + written.error());
  // The task keeps a reference, so the handle must outlive it.
  app.pools.spawn([&app] {
    app.state.notifications_work.store(app.platform.notifier.show("nolvane", kTrayNoticeBody).has_value());
  });
}

void quit_app(AppHandle& app) { app.platform.window.quit(0); }

platform::TrayMenu tray_menu(std::function<AppHandle*()> handle, platform::Window& window) {
  platform::TrayMenu menu;
  menu.tooltip = "nolvane";
  menu.items = {{"open", "Open nolvane"}, {"quit", "Quit nolvane"}};
  // handle is asked at each choice, not when the menu is built; window is held by reference and
  // must outlive this handler.
  menu.on_item = [handle, &window](std::string_view id) {
    AppHandle* app = handle();
    if (id == "open") {
      if (app) show_main_window(*app);
    } else if (id == "quit") {
      if (app)
        quit_app(*app);
      else
        window.quit(0);
    }
  };
  menu.on_activate = [handle] {
    if (AppHandle* app = handle()) show_main_window(*app);
  };
  return menu;
}

void on_window_event(AppHandle& app, const WindowEvent& event) {
  switch (event.kind) {
    case WindowEvent::Kind::CloseRequested:
      return event.tray_host ? hide_main_window(app) : quit_app(app);
    case WindowEvent::Kind::Focused:
      return set_window_focus(app, true);
    case WindowEvent::Kind::Unfocused:
      return set_window_focus(app, false);
    case WindowEvent::Kind::FilesDropped:
      return attach_dropped_files(app, event.paths);
  }
}

}  // namespace nolvane::app
