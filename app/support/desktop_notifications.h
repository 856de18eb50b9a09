// Desktop notifications and the window's title with the unread count they
// add to. Any thread; they take no lock but the state's atomics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/support/app_handle.h"

namespace nolvane::app {

struct Notification {
  std::string title;
  std::string body;
  bool operator==(const Notification&) const = default;
};

// "nolvane", or "nolvane — N unread" while notifications were shown since the
// window last had the focus.
std::string window_title(std::uint32_t unread);

void refresh_window_title(AppHandle& app);
// Shows each in order; a failure clears notifications_work, a success sets
// it. The number shown is added to the unread count in one step.
void show_notifications(AppHandle& app, const std::vector<Notification>& batch);

}  // namespace nolvane::app
