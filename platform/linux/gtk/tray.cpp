#include "platform/linux/gtk/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace nolvane::platform::gtk {

struct IndicatorTray::Impl {
  std::function<void()> open;
  std::function<void()> quit;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
};

IndicatorTray::IndicatorTray(std::function<void()> open, std::function<void()> quit)
    : impl_(new Impl{std::move(open), std::move(quit)}) {
  impl_->menu = gtk_menu_new();
  g_object_ref_sink(impl_->menu);
  GtkWidget* open_item = gtk_menu_item_new_with_label("Open nolvane");
  GtkWidget* quit_item = gtk_menu_item_new_with_label("Quit nolvane");
  g_signal_connect_swapped(open_item, "activate", G_CALLBACK(+[](Impl* impl) { impl->open(); }), impl_);
  g_signal_connect_swapped(quit_item, "activate", G_CALLBACK(+[](Impl* impl) { impl->quit(); }), impl_);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), open_item);
  gtk_menu_shell_append(GTK_MENU_SHELL(impl_->menu), quit_item);
  gtk_widget_show_all(impl_->menu);

  impl_->indicator = app_indicator_new("nolvane", "mail-message-new", APP_INDICATOR_CATEGORY_COMMUNICATIONS);
  app_indicator_set_title(impl_->indicator, "nolvane");
  app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->menu));
  app_indicator_set_secondary_activate_target(impl_->indicator, open_item);
  app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

IndicatorTray::~IndicatorTray() {
  g_object_unref(impl_->indicator);
  g_object_unref(impl_->menu);
  delete impl_;
}

}  // namespace nolvane::platform::gtk
