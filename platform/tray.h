// The tray icon and its menu. The app builds it once at start-up and never
// removes it; the shell calls the handlers on the main thread, one at a time.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"

namespace nolvane::platform {

struct TrayItem {
  std::string id;    // handed back to on_item
  std::string text;  // shown in the menu
};

struct TrayMenu {
  std::string tooltip;
  std::vector<TrayItem> items;  // in menu order
  std::function<void(std::string_view id)> on_item;
  // The icon's own activation: a released left click, or the middle click
  // where the tray host reports no left click (AppIndicator).
  std::function<void()> on_activate;
};

class Tray {
 public:
  virtual ~Tray() = default;

  // Shows the icon with its menu. A desktop without a tray host is no
  // failure (the icon is simply not shown); an error fails the start-up.
  [[nodiscard]] virtual expected<void, std::string> build(TrayMenu menu) = 0;
};

}  // namespace nolvane::platform
