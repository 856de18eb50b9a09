#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "platform/linux/gtk/tray.h"

namespace nolvane::platform::gtk {
namespace {

// Runs the default context until `done` or a generous limit, for the bus's
// answers to arrive.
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

// A tray host's watcher name, held by a connection of its own as a desktop's
// tray holds it; closing the connection is the tray going away.
GDBusConnection* hold_watcher_name(GTestDBus* bus) {
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      g_test_dbus_get_bus_address(bus),
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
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
