#include "platform/linux/gtk/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace nolvane::platform::gtk {
namespace {

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// A tray host's watcher on a private session bus, served on this thread's
// main context: it keeps who registered an item and where.
struct Watcher {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  GDBusConnection* connection = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  guint owner = 0;
  bool owned = false;
  std::string sender;
  std::string item;  // the object path or bus name the item gave

  Watcher() {
    g_test_dbus_up(bus);  // sets DBUS_SESSION_BUS_ADDRESS for the indicator
    connection = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* from, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
            const gchar* item = nullptr;
            g_variant_get(parameters, "(&s)", &item);
            static_cast<Watcher*>(self)->sender = from;
            static_cast<Watcher*>(self)->item = item;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
            gpointer) -> GVariant* {
          if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
          if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                      this, nullptr, nullptr);
    owner = g_bus_own_name_on_connection(
        connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Watcher*>(self)->owned = true; },
        nullptr, this, nullptr);
    spin([this] { return owned; });
  }
  ~Watcher() {
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_test_dbus_down(bus);
    g_object_unref(bus);
  }

  // Runs this thread's main context until `done`; false when it never came.
  template <class Done>
  static bool spin(Done done) {
    for (int i = 0; i < 100000 && !done(); ++i) g_main_context_iteration(nullptr, TRUE);
    return done();
  }

  // A property of the registered item, as the tray host reads it.
  std::optional<std::string> item_property(const char* name) {
    const bool by_path = !item.empty() && item.front() == '/';
    std::optional<GVariant*> answer;
    g_dbus_connection_call(
        connection, by_path ? sender.c_str() : item.c_str(), by_path ? item.c_str() : "/StatusNotifierItem",
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", name),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer out) {
          *static_cast<std::optional<GVariant*>*>(out) =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        },
        &answer);
    if (!spin([&] { return answer.has_value(); }) || !*answer) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(*answer, "(v)", &value);
    std::optional<std::string> out;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) out = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(*answer);
    return out;
  }
};

// The display as the process started with it: a private bus coming up
// unsets DISPLAY, and other tests here bring one up first.
const char* const kDisplay = std::getenv("DISPLAY");

// The tray host shows the icon the tray names: the app's symbolic one, which
// the host recolours to match the panel.
TEST(IndicatorTray, ShowsTheSymbolicIcon) {
  if (kDisplay) ::setenv("DISPLAY", kDisplay, 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
      << "the tray needs a display (ctest runs this under xvfb-run)";
  Watcher watcher;
  {
    IndicatorTray tray("org.x.Y-symbolic");
    TrayMenu menu;
    menu.tooltip = "nolvane";
    menu.items = {{"open", "Open nolvane"}, {"quit", "Quit nolvane"}};
    ASSERT_TRUE(tray.build(std::move(menu)));
    ASSERT_TRUE(Watcher::spin([&] { return !watcher.item.empty(); })) << "the item never registered";
    EXPECT_EQ(watcher.item_property("IconName"), "org.x.Y-symbolic");
  }
  // The indicator lets go of the bus, which the bus's end waits for.
  Watcher::spin([] { return !g_main_context_pending(nullptr); });
}

}  // namespace
}  // namespace nolvane::platform::gtk
