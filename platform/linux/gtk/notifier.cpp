#include "platform/linux/gtk/notifier.h"

#include <libnotify/notify.h>

#include <string>

namespace nolvane::platform::gtk {

LibnotifyNotifier::LibnotifyNotifier(std::string icon_name) : icon_name_(std::move(icon_name)) {
  notify_init("nolvane");
}

std::string notification_body_markup(std::string_view body) {
  gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
  std::string out(escaped);
  g_free(escaped);
  return out;
}

expected<void, std::string> LibnotifyNotifier::show(std::string_view title, std::string_view body) {
  NotifyNotification* n = notify_notification_new(std::string(title).c_str(),
                                                  notification_body_markup(body).c_str(), icon_name_.c_str());
  notify_notification_set_hint_string(n, "desktop-entry", icon_name_.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(n, &error);
  std::string text = error ? error->message : "the notification service did not take it";
  if (error) g_error_free(error);
  g_object_unref(n);
  if (!shown) return unexpected(std::move(text));
  return {};
}

}  // namespace nolvane::platform::gtk
