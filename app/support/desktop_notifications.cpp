/*
 * Shows a batch of notifications, adds those that succeeded to the shared unread count and
 * rewrites the window title from it.
 */
#include "app/support/desktop_notifications.h"

#include <fmt/format.h>

namespace nolvane::app {

std::string window_title(std::uint32_t unread) {
  if (unread == 0) return "nolvane";
  return fmt::format("nolvane \u2014 {} unread", unread);
}

void refresh_window_title(AppHandle& app) {
  app.platform.window.set_title(window_title(app.state.unread.load()));
}

void show_notifications(AppHandle& app, const std::vector<Notification>& batch) {
  std::uint32_t shown = 0;
  for (const auto& n : batch) {
    if (app.platform.notifier.show(n.title, n.body)) {
      ++shown;
      app.state.notifications_work.store(true);
    } else {
      // The last notification decides: one shown, then one failed leaves false, while unread still
      // grows by 1.
      app.state.notifications_work.store(false);
    }
  }
  if (shown == 0) return;
  app.state.unread.fetch_add(shown);
  refresh_window_title(app);
}

}  // namespace nolvane::app
