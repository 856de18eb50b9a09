// Desktop notifications through libnotify. Without a notification server
// every show() answers false.
#pragma once

#include "platform/linux/gtk/interfaces_pending.h"

namespace nolvane::platform::gtk {

class LibnotifyNotifier final : public Notifier {
 public:
  LibnotifyNotifier();
  bool show(std::string_view title, std::string_view body) override;
};

}  // namespace nolvane::platform::gtk
