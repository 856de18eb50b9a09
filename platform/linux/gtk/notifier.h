// Desktop notifications through libnotify. Without a notification server
// every show() fails with libnotify's text.
#pragma once

#include "platform/notifier.h"

namespace nolvane::platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier();
  expected<void, std::string> show(std::string_view title, std::string_view body) override;
};

}  // namespace nolvane::platform::gtk
