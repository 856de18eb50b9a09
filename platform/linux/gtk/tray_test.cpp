#include "platform/linux/gtk/tray.h"

#include <dlfcn.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// When set, the indicator library gets its bus connection only well after
// it asked, so that its watch of the tray host answers first.
bool hold_indicator_bus = false;
GObject* held_indicator = nullptr;  // the one it asked for

// Stands in for the library's own, which the indicator library calls.
extern "C" void g_bus_get(GBusType type, GCancellable* cancellable, GAsyncReadyCallback callback,
                          gpointer data) {
  using Real = void (*)(GBusType, GCancellable*, GAsyncReadyCallback, gpointer);
  static const auto real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "g_bus_get"));
  Dl_info caller{};
  const bool indicator = dladdr(reinterpret_cast<void*>(callback), &caller) != 0 && caller.dli_fname &&
                         std::strstr(caller.dli_fname, "appindicator") != nullptr;
  if (!hold_indicator_bus || !indicator) return real(type, cancellable, callback, data);
  held_indicator = G_OBJECT(data);
  g_object_add_weak_pointer(held_indicator, reinterpret_cast<gpointer*>(&held_indicator));
  struct Held {
    GAsyncReadyCallback callback;
    gpointer data;
    GAsyncResult* result = nullptr;
  };
  real(
      type, cancellable,
      +[](GObject*, GAsyncResult* result, gpointer held) {
        static_cast<Held*>(held)->result = G_ASYNC_RESULT(g_object_ref(result));
        g_timeout_add(
            1000,
            +[](gpointer data) -> gboolean {
              auto* held = static_cast<Held*>(data);
              held->callback(nullptr, held->result, held->data);
              g_object_unref(held->result);
              delete held;
              return G_SOURCE_REMOVE;
            },
            held);
      },
      new Held{callback, data});
}

namespace nolvane::platform::gtk {
namespace {

// Runs the default context until `done` or a generous limit, for the bus's
// answers to arrive; never blocks, so a lost answer fails instead of hanging.
template <typename Done>
bool spin_until(Done done) {
  for (int i = 0; i < 10000 && !done(); ++i) {
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

void drain() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

GDBusConnection* connect_to(GTestDBus* bus) {
  return g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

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
    connection = connect_to(bus);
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
    spin_until([this] { return owned; });
  }
  ~Watcher() {
    g_bus_unown_name(owner);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_test_dbus_down(bus);
    g_object_unref(bus);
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
    if (!spin_until([&] { return answer.has_value(); }) || !*answer) return std::nullopt;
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
      << "the tray needs a display (ctest runs this under tests/with_x.sh)";
  Watcher watcher;
  {
    IndicatorTray tray("org.x.Y-symbolic");
    TrayMenu menu;
    menu.tooltip = "nolvane";
    menu.items = {{"open", "Open nolvane"}, {"quit", "Quit nolvane"}};
    ASSERT_TRUE(tray.build(std::move(menu)));
    ASSERT_TRUE(spin_until([&] { return !watcher.item.empty(); })) << "the item never registered";
    EXPECT_EQ(watcher.item_property("IconName"), "org.x.Y-symbolic");
  }
  // The indicator lets go of the bus, which the bus's end waits for.
  drain();
}

// The indicator library's connection to the bus coming after its watch
// has seen the host leaves its item unregistered; the tray registers it.
TEST(IndicatorTray, RegistersWhatTheIndicatorLeftUnregistered) {
  if (kDisplay) ::setenv("DISPLAY", kDisplay, 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr))
      << "the tray needs a display (ctest runs this under tests/with_x.sh)";
  hold_indicator_bus = true;
  Watcher watcher;
  {
    IndicatorTray tray("org.x.Y-symbolic");
    TrayMenu menu;
    menu.items = {{"open", "Open nolvane"}};
    ASSERT_TRUE(tray.build(std::move(menu)));
    ASSERT_TRUE(spin_until([&] { return !watcher.item.empty(); })) << "the item never registered";
    EXPECT_EQ(watcher.item_property("IconName"), "org.x.Y-symbolic");
  }
  drain();
  hold_indicator_bus = false;
  // The library's watch, run without a connection, kept a reference to the
  // indicator it never gives back; with it goes the bus the private one's
  // end waits for.
  if (held_indicator) g_object_unref(held_indicator);
}

// A tray host's watcher name, held by a connection of its own as a desktop's
// tray holds it; closing the connection is the tray going away.
GDBusConnection* hold_watcher_name(GTestDBus* bus) {
  GDBusConnection* connection = connect_to(bus);
  GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 0u),
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (owned) g_variant_unref(owned);
  return connection;
}

// No host at start is told as such (closing then quits), and the host's
// coming and going are followed.
TEST(IndicatorTray, FollowsTheTrayHost) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);  // sets DBUS_SESSION_BUS_ADDRESS for the watch
  {
    IndicatorTray tray("org.x.Y-symbolic");
    std::vector<bool> told;
    tray.watch_host([&](bool present) { told.push_back(present); });
    ASSERT_TRUE(spin_until([&] { return told.size() == 1; }));
    EXPECT_FALSE(tray.host_present());

    GDBusConnection* host = hold_watcher_name(bus);
    ASSERT_TRUE(spin_until([&] { return told.size() == 2; }));
    EXPECT_TRUE(tray.host_present());

    g_dbus_connection_close_sync(host, nullptr, nullptr);
    g_object_unref(host);
    ASSERT_TRUE(spin_until([&] { return told.size() == 3; }));
    EXPECT_FALSE(tray.host_present());
    EXPECT_EQ(told, (std::vector<bool>{false, true, false}));
  }
  // The bus's end waits for the session connection, which the watch let go.
  drain();
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

// A host already there when the watch starts is found.
TEST(IndicatorTray, FindsAHostAlreadyThere) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  GDBusConnection* host = hold_watcher_name(bus);
  {
    IndicatorTray tray("org.x.Y-symbolic");
    std::vector<bool> told;
    tray.watch_host([&](bool present) { told.push_back(present); });
    ASSERT_TRUE(spin_until([&] { return !told.empty(); }));
    EXPECT_EQ(told, std::vector<bool>{true});
    EXPECT_TRUE(tray.host_present());
  }
  g_dbus_connection_close_sync(host, nullptr, nullptr);
  g_object_unref(host);
  drain();
  g_test_dbus_down(bus);
  g_object_unref(bus);
}

}  // namespace
}  // namespace nolvane::platform::gtk
