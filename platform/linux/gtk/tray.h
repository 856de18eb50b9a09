// The tray icon through Ayatana AppIndicator. Indicators report no left
// click (it opens the menu); the middle click activates the menu's first
// item, which is "open". Without a StatusNotifier host the icon is simply not
// shown, so the tray watches for one: the watcher's name on the session bus
// has an owner. Main thread only.
#pragma once

#include <functional>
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

  // Follows whether a tray host is present from now on, calling `changed`
  // as it comes and goes; until the bus has answered there is none.
  void watch_host(std::function<void(bool present)> changed);
  bool host_present() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nolvane::platform::gtk
