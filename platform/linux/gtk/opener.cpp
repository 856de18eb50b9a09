#include "platform/linux/gtk/opener.h"

#include <gio/gio.h>

namespace nolvane::platform::gtk {

std::optional<std::string> GioOpener::open_address(std::string_view address) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(std::string(address).c_str(), nullptr, &error)) return std::nullopt;
  std::string text = error ? error->message : "no program opens it";
  if (error) g_error_free(error);
  return text;
}

std::optional<std::string> GioOpener::open_path(const std::filesystem::path& path) {
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &error);
  if (!uri) {
    std::string text = error ? error->message : "not an absolute path";
    if (error) g_error_free(error);
    return text;
  }
  auto result = open_address(uri);
  g_free(uri);
  return result;
}

}  // namespace nolvane::platform::gtk
