/*
 * Runs the notifier against a notification server of the test's own and checks what arrives over
 * D-Bus. MarkupServer brings up a private bus and answers on its own thread while the test thread
 * calls show(), so the records the two share are guarded by a mutex. A test makes the server
 * before the notifier, because the server's constructor is what points libnotify at the private
 * bus. It then reads the recorded calls back and calls notify_uninit() before the server is
 * destroyed.
 */
#include "platform/linux/gtk/notifier.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libnotify/notify.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nolvane::platform::gtk {
namespace {

// GDBus checks incoming calls against this description, and the handler below picks the Notify
// arguments by their position in it, counted from 0: 2 is the icon, 3 the summary, 4 the body and
// 6 the hints.
constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server that renders markup in bodies, on a private session
// bus, serving from a thread of its own; it keeps the summary and body of
// every Notify call, and its icon and "desktop-entry" hint.
class MarkupServer {
 public:
  MarkupServer() : bus_(g_test_dbus_new(G_TEST_DBUS_NONE)) {
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS for libnotify
    std::promise<void> ready;
    // Started in the body, not in the initialiser list: thread_ is declared before the mutex and
    // the records, which the new thread may use at once.
    thread_ = std::thread([this, &ready] { serve(ready); });
    // Returns after serve() has registered the object and asked for the bus name, so the first
    // show() of a test has a server to talk to. It also keeps the local promise alive while the
    // thread still refers to it.
    ready.get_future().wait();
  }
  ~MarkupServer() {
    // The quit runs as a source of the server's own context, which the other thread owns. It is
    // therefore handled inside g_main_loop_run() even if the loop has not started yet; a direct
    // quit before the start would be lost.
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    // serve() closes its connection and frees the loop and context on the way out, so the bus may
    // go down only after the join.
    thread_.join();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }

  // Returns a copy made under the lock, because the server thread may append while the test reads.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::pair<std::string, std::string>> icons() {
    std::lock_guard lock(mutex_);
    return icons_;
  }

 private:
  void serve(std::promise<void>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers method calls to the context that is the thread's default when the object is
    // registered. Without this push they would go to the global context, which no loop runs here.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kNotificationsXml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
          if (g_strcmp0(method, "Notify") == 0) {
            const gchar* icon = nullptr;
            const gchar* summary = nullptr;
            const gchar* body = nullptr;
            // The "&s" format borrows the strings from the message instead of copying them;
            // emplace_back below makes the copies that outlive the call.
            g_variant_get_child(parameters, 2, "&s", &icon);
            g_variant_get_child(parameters, 3, "&s", &summary);
            g_variant_get_child(parameters, 4, "&s", &body);
            GVariant* hints = g_variant_get_child_value(parameters, 6);
            // Stays empty when the hint is missing, so the record shows its absence.
            const gchar* entry = "";
            g_variant_lookup(hints, "desktop-entry", "&s", &entry);
            auto* server = static_cast<MarkupServer*>(self);
            // The record is made before the reply goes out, so a caller that waits for the reply
            // finds its own call in shown().
            std::lock_guard lock(server->mutex_);
            server->shown_.emplace_back(summary, body);
            server->icons_.emplace_back(icon, entry);
            // The entry text points into the hints, so they are released only after it has been
            // copied.
            g_variant_unref(hints);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 1u));
          } else if (g_strcmp0(method, "GetCapabilities") == 0) {
            const gchar* capabilities[] = {"body", "body-markup", "body-hyperlinks", "body-images", nullptr};
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
          } else {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(ssss)", "markup", "test", "1", "1.2"));
          }
        },
        nullptr,
        nullptr,
        {}};
    // Registered before the name is requested: whoever finds the name on the bus also finds the
    // object behind it.
    g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications", info->interfaces[0],
                                      &vtable, this, nullptr, nullptr);
    GVariant* owned = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.Notifications", 0u),
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (owned) g_variant_unref(owned);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GTestDBus* bus_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> shown_;
  std::vector<std::pair<std::string, std::string>> icons_;
};

TEST(LibnotifyNotifier, OtherPeoplesMarkupShowsAsWritten) {
  struct Row {
    const char* body;
    const char* sent;
  };
  const Row rows[] = {
      {"see you at 5", "see you at 5"},
      {"<b>urgent</b>", "&lt;b&gt;urgent&lt;/b&gt;"},
      {R"(<a href="https://evil.example/">your bank</a>)",
       "&lt;a href=&quot;https://evil.example/&quot;&gt;your bank&lt;/a&gt;"},
      {R"(<img src="file:///home/me/.ssh/id_ed25519"/>)",
       "&lt;img src=&quot;file:///home/me/.ssh/id_ed25519&quot;/&gt;"},
      // An entity must not turn into the character it names.
      {"fish &amp; chips 'n' more", "fish &amp;amp; chips &apos;n&apos; more"},
      {"Grüße 🌱", "Grüße 🌱"},
  };
  // Declared before the notifier, so the private bus is up first and goes down last.
  MarkupServer server;
  LibnotifyNotifier notifier("org.x.Y");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    // The title is plain text to the servers: it goes as it is.
    auto shown = notifier.show("Ann <b>in</b> Garden", row.body);
    ASSERT_TRUE(shown) << shown.error();
    ASSERT_FALSE(server.shown().empty());
    // The last record belongs to this row, since show() is called once per turn. For
    // "<b>urgent</b>" the title keeps its tags while the body arrives with &lt; and &gt;.
    EXPECT_EQ(server.shown().back(), (std::pair<std::string, std::string>{"Ann <b>in</b> Garden", row.sent}));
    EXPECT_EQ(notification_body_markup(row.body), row.sent);
  }
  // Six rows must give six Notify calls, so a notification sent twice would show here.
  EXPECT_EQ(server.shown().size(), std::size(rows));
  // libnotify lets go of the bus, which the server's end waits for.
  notify_uninit();
}

// The server shows the app's own icon beside each notification and groups
// them under its desktop entry.
TEST(LibnotifyNotifier, NamesTheAppIconAndEntry) {
  MarkupServer server;
  LibnotifyNotifier notifier("org.x.Y");
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(notifier.show("Ann in Garden", "hello"));
  using Shown = std::vector<std::pair<std::string, std::string>>;
  // Compares the whole list: two calls, each with the constructor's name as both icon and hint, so
  // the second notification must carry them as well.
  EXPECT_EQ(server.icons(), (Shown{{"org.x.Y", "org.x.Y"}, {"org.x.Y", "org.x.Y"}}));
  notify_uninit();
}

}  // namespace
}  // namespace nolvane::platform::gtk
