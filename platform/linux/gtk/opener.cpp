/*
 * Hands an address to the desktop's default program through GIO and returns GIO's message as the
 * error when the launch fails.
 */
#include "platform/linux/gtk/opener.h"

#include <gio/gio.h>

namespace nolvane::platform::gtk {

expected<void, std::string> GioOpener::open_uri(std::string_view uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(std::string(uri).c_str(), nullptr, &error)) return {};
  std::string text = error ? error->message : "no program opens it";
  if (error) g_error_free(error);
  return unexpected(std::move(text));
}

}  // namespace nolvane::platform::gtk
