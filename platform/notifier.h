// Desktop notifications. Callable from any thread; the result tells whether
// the notification reached the desktop, which the app keeps as
// `notifications_work` so that the screens can warn when they are blocked.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"

namespace nolvane::platform {

class Notifier {
 public:
  virtual ~Notifier() = default;

  // The notification service's text on failure.
  [[nodiscard]] virtual expected<void, std::string> show(std::string_view title, std::string_view body) = 0;
};

}  // namespace nolvane::platform
