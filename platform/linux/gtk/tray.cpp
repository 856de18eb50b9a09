#include "platform/linux/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/server.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nolvane::platform::gtk {

namespace {
// The indicator starts watching for the host before it has its bus
// connection, and when the host's answer comes first it never registers
// with that host, nor says so. Its item is on the bus all the same, so the
// tray registers it itself when a present host has not taken it by now, and
// again, waiting twice as long each time, should the host turn that away.
constexpr guint kFirstCheckSeconds = 3;
constexpr guint kLastCheckSeconds = 60;

constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";
}  // namespace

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
  bool registered = false;  // the host has the item
  guint check = 0;
  guint check_seconds = kFirstCheckSeconds;
  GCancellable* registering = nullptr;

  ~Impl() {
    if (check) g_source_remove(check);
    if (registering) {
      g_cancellable_cancel(registering);
      g_object_unref(registering);
    }
    if (watch) g_bus_unwatch_name(watch);
    if (indicator) {
      g_signal_handlers_disconnect_by_data(indicator, this);
      g_object_unref(indicator);
    }
    if (widget) g_object_unref(widget);
  }

  void start_watch() {
    if (watch) return;
    watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
          static_cast<Impl*>(self)->set_host(true);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Impl*>(self)->set_host(false); },
        this, nullptr);
  }

  // The bus's first answer is told even when it says "none".
  void set_host(bool present) {
    const bool changed = !host_known || present != host;
    host_known = true;
    host = present;
    if (!present) {
      registered = false;
      check_seconds = kFirstCheckSeconds;
    }
    follow();
    if (changed && host_changed) host_changed(present);
  }

  // Checks on the item while a host is present and has not taken it.
  void follow() {
    if (indicator && host && !registered) {
      if (!check) check = g_timeout_add_seconds(check_seconds, &Impl::on_check, this);
    } else if (check) {
      g_source_remove(check);
      check = 0;
    }
  }

  static gboolean on_check(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->check = 0;
    self->check_seconds = std::min(self->check_seconds * 2, kLastCheckSeconds);
    self->register_item();
    self->follow();
    return G_SOURCE_REMOVE;
  }

  // The item's path is its menu's without the last part.
  std::string item_path() const {
    DbusmenuServer* server = nullptr;
    g_object_get(indicator, "dbus-menu-server", &server, nullptr);
    if (!server) return {};
    gchar* menu_path = nullptr;
    g_object_get(server, DBUSMENU_SERVER_PROP_DBUS_OBJECT, &menu_path, nullptr);
    g_object_unref(server);
    std::string path = menu_path ? menu_path : "";
    g_free(menu_path);
    constexpr std::string_view kMenu = "/Menu";
    if (!path.ends_with(kMenu) || path.size() == kMenu.size()) return {};
    path.resize(path.size() - kMenu.size());
    return path;
  }

  void register_item() {
    // An indicator that knows its host registers, or falls back, by itself.
    gboolean knows_host = FALSE;
    g_object_get(indicator, "connected", &knows_host, nullptr);
    if (knows_host || registering) return;
    const std::string path = item_path();
    if (path.empty()) return;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    registering = g_cancellable_new();
    g_dbus_connection_call(
        bus, kWatcher, "/StatusNotifierWatcher", kWatcher, "RegisterStatusNotifierItem",
        g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, registering,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          GError* error = nullptr;
          GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          const bool taken = answer != nullptr;
          if (answer) g_variant_unref(answer);
          const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
          if (error) g_error_free(error);
          if (cancelled) return;
          auto* self = static_cast<Impl*>(data);
          g_clear_object(&self->registering);
          if (taken) self->registered = true;
          self->follow();
        },
        this);
    g_object_unref(bus);
  }
};

IndicatorTray::IndicatorTray(std::string icon_name) : impl_(std::make_unique<Impl>()) {
  impl_->icon_name = std::move(icon_name);
}

IndicatorTray::~IndicatorTray() = default;

void IndicatorTray::watch_host(std::function<void(bool present)> changed) {
  if (impl_->host_changed) return;
  impl_->host_changed = std::move(changed);
  if (impl_->host_known) impl_->host_changed(impl_->host);
  impl_->start_watch();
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
  g_signal_connect_swapped(impl_->indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                           G_CALLBACK(+[](Impl* self, gboolean connected) {
                             self->registered = connected;
                             self->follow();
                           }),
                           impl_.get());
  app_indicator_set_title(impl_->indicator, impl_->menu.tooltip.c_str());
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->widget));
  if (first) app_indicator_set_secondary_activate_target(impl_->indicator, first);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  impl_->start_watch();
  impl_->follow();
  return {};
}

}  // namespace nolvane::platform::gtk
