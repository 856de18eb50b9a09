// Desktop notifications through libnotify. Without a notification server
// every show() fails with libnotify's text.
#pragma once

#include <string>
#include <string_view>

#include "platform/notifier.h"

namespace nolvane::platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  // Notifications carry the icon by its name in the icon theme, and name
  // the desktop entry of the same name.
  explicit LibnotifyNotifier(std::string icon_name);
  // The body goes out as notification_body_markup(body); the title as it is.
  expected<void, std::string> show(std::string_view title, std::string_view body) override;

 private:
  std::string icon_name_;
};

// A body as notification servers read it: they take bodies as markup, so
// other people's text is escaped to show as written, never as bold text,
// links or pictures. Titles are plain text to the servers and stay as they are.
std::string notification_body_markup(std::string_view body);

}  // namespace nolvane::platform::gtk
