#include "platform/linux/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <string>
#include <utility>
#include <vector>

namespace nolvane::platform::gtk {

struct IndicatorTray::Impl {
  std::string icon_name;
  TrayMenu menu;
  // One per item, handed to its "activate" handler.
  std::vector<std::pair<Impl*, std::string>> ids;
  AppIndicator* indicator = nullptr;
  GtkWidget* widget = nullptr;
  guint watch = 0;
  bool host = false;
  bool host_known = false;
  std::function<void(bool present)> host_changed;

  // The bus's first answer is told even when it says "none".
  void set_host(bool present) {
    if (host_known && present == host) return;
    host_known = true;
    host = present;
    if (host_changed) host_changed(present);
  }
};

IndicatorTray::IndicatorTray(std::string icon_name) : impl_(std::make_unique<Impl>()) {
  impl_->icon_name = std::move(icon_name);
}

IndicatorTray::~IndicatorTray() {
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->indicator) g_object_unref(impl_->indicator);
  if (impl_->widget) g_object_unref(impl_->widget);
}

void IndicatorTray::watch_host(std::function<void(bool present)> changed) {
  if (impl_->watch) return;
  impl_->host_changed = std::move(changed);
  impl_->watch = g_bus_watch_name(
      G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
        static_cast<Impl*>(self)->set_host(true);
      },
      +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Impl*>(self)->set_host(false); },
      impl_.get(), nullptr);
}

bool IndicatorTray::host_present() const { return impl_->host; }

expected<void, std::string> IndicatorTray::build(TrayMenu menu) {
  if (impl_->indicator) return unexpected(std::string("the tray icon is already built"));
  impl_->menu = std::move(menu);
  impl_->widget = gtk_menu_new();
  g_object_ref_sink(impl_->widget);
  impl_->ids.reserve(impl_->menu.items.size());
  GtkWidget* first = nullptr;
  for (const TrayItem& item : impl_->menu.items) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.text.c_str());
    auto& id = impl_->ids.emplace_back(impl_.get(), item.id);
    g_signal_connect_swapped(entry, "activate", G_CALLBACK(+[](std::pair<Impl*, std::string>* id) {
                               if (id->first->menu.on_item) id->first->menu.on_item(id->second);
                             }),
                             &id);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl_->widget), entry);
    if (!first) first = entry;
  }
  gtk_widget_show_all(impl_->widget);

  impl_->indicator =
      app_indicator_new("nolvane", impl_->icon_name.c_str(), APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_title(impl_->indicator, impl_->menu.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->widget));
  if (first) app_indicator_set_secondary_activate_target(impl_->indicator, first);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

}  // namespace nolvane::platform::gtk
