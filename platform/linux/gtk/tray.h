// The tray icon through Ayatana AppIndicator. Indicators report no left
// click (it opens the menu); the middle click activates the menu's first
// item, which is "open". Without a StatusNotifier host the icon is simply not
// shown. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "platform/tray.h"

namespace nolvane::platform::gtk {

class IndicatorTray final : public Tray {
 public:
  // The icon by its name in the icon theme.
  explicit IndicatorTray(std::string icon_name);
  ~IndicatorTray() override;

  expected<void, std::string> build(TrayMenu menu) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::platform::gtk
