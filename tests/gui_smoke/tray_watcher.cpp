// Test helper: a stand-in tray host on the session bus. It owns
// org.kde.StatusNotifierWatcher and takes every item's registration, as a
// desktop's tray does, until SIGTERM; "owned" on standard output says the
// name is held.
//
//   nolvane-tray-watcher
#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <string_view>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
// main parses this once and the bus callback registers interfaces[0], the single interface
// described here. Another interface placed ahead of it would be exported in its stead.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

// Serves both methods of the interface. Neither declares an out argument, so a null value sends an
// empty reply; without a reply the caller would wait until its call timed out.
void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer) {
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// The type of each value has to match the XML: b, i and as. The last return answers
// RegisteredStatusNotifierItems, which stays an empty list because call() keeps no record of
// registrations.
GVariant* property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                   gpointer) {
  const std::string_view n = name;
  if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (n == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// No setter is needed, since the XML declares each property read-only.
const GDBusInterfaceVTable kVtable{call, property, nullptr, {}};

// State the bus callbacks reach through their data pointer. It lives on main's stack, which
// outlasts the loop that runs them.
struct Watcher {
  GMainLoop* loop = nullptr;
  GDBusNodeInfo* node = nullptr;
  int status = 0;
};

}  // namespace

int main() {
  Watcher watcher;
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  watcher.node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  const guint owner = g_bus_own_name(
      G_BUS_TYPE_SESSION, kName, G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, gpointer data) {
        auto* w = static_cast<Watcher*>(data);
        // Done when the bus is acquired, before GLib requests the name, so a client that sees the
        // name owned finds the object already there.
        g_dbus_connection_register_object(bus, kPath, w->node->interfaces[0], &kVtable, nullptr, nullptr,
                                          nullptr);
      },
      +[](GDBusConnection*, const gchar*, gpointer) {
        std::printf("owned\n");
        // Into a pipe the line would otherwise sit in the buffer while the loop keeps the process
        // running.
        std::fflush(stdout);
      },
      +[](GDBusConnection*, const gchar*, gpointer data) {
        auto* w = static_cast<Watcher*>(data);
        std::fprintf(stderr, "nolvane-tray-watcher: the name %s could not be held\n", kName);
        // GLib also calls this when no bus connection could be made, so both failures end the loop
        // with exit status 1.
        w->status = 1;
        g_main_loop_quit(w->loop);
      },
      &watcher, nullptr);
  // GLib runs this handler from the main loop, not in signal context, so it may call
  // g_main_loop_quit.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      watcher.loop);
  g_main_loop_run(watcher.loop);
  g_bus_unown_name(owner);
  g_dbus_node_info_unref(watcher.node);
  g_main_loop_unref(watcher.loop);
  return watcher.status;
}
