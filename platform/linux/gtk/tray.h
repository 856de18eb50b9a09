// The tray icon through Ayatana AppIndicator: the menu "Open nolvane" and
// "Quit nolvane"; a middle click shows the window (indicators report no left
// click, which opens the menu). Without a StatusNotifier host the icon is
// simply not shown. Main thread only.
#pragma once

#include <functional>

#include "platform/linux/gtk/interfaces_pending.h"

namespace nolvane::platform::gtk {

class IndicatorTray final : public Tray {
 public:
  IndicatorTray(std::function<void()> open, std::function<void()> quit);
  ~IndicatorTray() override;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace nolvane::platform::gtk
