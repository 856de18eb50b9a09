/*
 * Runs one GTK window around a WebKit view and joins its page to the hooks the caller gave. The
 * first activation in run() builds the window and loads the page, then calls on_ready; later ones
 * only show the window again. Page files are fetched through Impl::serve(), while bridge messages
 * pass through take_message() to the dispatch hook, whose answer returns to the page. Events go
 * the other way, as script that emit() evaluates in the view. Work that may start on another
 * thread goes through on_main_thread(), which is why the shared window state has no lock.
 */
#include "platform/linux/gtk/shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <optional>

#include "platform/linux/gtk/dialogs.h"
#include "platform/linux/gtk/main_thread.h"
#include "platform/linux/gtk/notifier.h"
#include "platform/linux/gtk/opener.h"
#include "platform/linux/gtk/tray.h"

namespace nolvane::platform::gtk {
namespace {

constexpr const char* kScheme = "nolvane";
// The host has to stay "localhost": the bridge script, the injection list in build() and
// is_own_page() each compare against it.
constexpr const char* kEntryPage = "nolvane://localhost/index.html";
// The same name stands in kBridgeScript, in kShownRoomsScript and in the signal detail in build();
// a change here alone would cut the page off.
constexpr const char* kHandler = "nolvane";

// The bridge object, in the top frame of the own origin only. Commands go
// out through the script-message handler (its promise is the answer);
// events come in through _emit, which the shell evaluates.
constexpr const char* kBridgeScript = R"JS((() => {
  if (window.top !== window || location.protocol !== "nolvane:" || location.host !== "localhost") return;
  const handler = window.webkit.messageHandlers.nolvane;
  const listeners = new Map();
  const text = (e) => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
  const bridge = Object.freeze({
    invoke(cmd, args) {
      // The answer comes as JSON text: parsed here, it is built once, in this
      // process, rather than as objects in the shell's and copied over.
      return handler.postMessage({ cmd, args }).then(
        (answer) => {
          try {
            return JSON.parse(answer);
          } catch {
            return null;
          }
        },
        (e) => {
          throw text(e);
        },
      );
    },
    listen(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const set = listeners.get(event);
      const entry = (payload) => fn(payload);
      set.add(entry);
      return Promise.resolve(() => {
        set.delete(entry);
      });
    },
    _emit(event, payload) {
      for (const fn of [...(listeners.get(event) ?? [])]) {
        try {
          fn(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  });
  Object.defineProperty(window, "__nolvane_bridge", { value: bridge });
)JS";

// Debug builds of the script add a report of policy violations to stderr.
constexpr const char* kDebugReportScript = R"JS(
  document.addEventListener("securitypolicyviolation", (e) => {
    handler.postMessage({ report: "csp", directive: e.violatedDirective, blocked: e.blockedURI });
  });
)JS";

// Debug runs: once the first room list has been answered, a report after the
// frame that paints it, for the start-up measurement of bench/whole_app.sh.
constexpr const char* kShownRoomsScript =
    "requestAnimationFrame(() => setTimeout(() => "
    "window.webkit.messageHandlers.nolvane.postMessage({ shown: \"the room list\" })));";

std::string json_quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // An escape takes six characters and the terminator a seventh.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// Gives an empty string when the property is missing or is not a string, so callers treat absent,
// mistyped and empty alike.
std::string property_text(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (jsc_value_is_string(v)) {
    gchar* s = jsc_value_to_string(v);
    out = s;
    g_free(s);
  }
  g_object_unref(v);
  return out;
}

}  // namespace

// The state behind the shell, which is itself the Window and the EventSink it hands out. The
// pointers stay null until run() and build() fill them, so the queued closures test them when they
// run, not when they are queued.
struct Shell::Impl final : Window, EventSink {
  explicit Impl(ShellHooks given)
      : hooks(std::move(given)), tray(hooks.desktop_id + "-symbolic"), notifier(hooks.desktop_id) {}

  // Has to stay ahead of tray and notifier: members are initialised in the order they are
  // declared, and both of those read hooks.desktop_id.
  ShellHooks hooks;
  GtkApplication* app = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  IndicatorTray tray;
  // Empty until build() has made the window the dialogs belong to.
  std::optional<NativeDialogs> dialogs;
  LibnotifyNotifier notifier;
  GioOpener opener;
  // True from an accepted file drop until its data arrives, to tell that data from what WebKit
  // requests during a drag.
  bool taking_drop = false;
  bool rooms_answered = false;
  // When it is not zero, run() returns it in place of the loop's own status.
  int exit_status = 0;

  void log(const std::string& line) const {
    if (hooks.debug_log) std::fprintf(stderr, "nolvane: %s\n", line.c_str());
  }

  // Window
  void show() override {
    on_main_thread([this] {
      if (!window) return;
      gtk_widget_show(window);
      gtk_window_present(GTK_WINDOW(window));
    });
  }
  void hide() override {
    on_main_thread([this] {
      if (window) gtk_widget_hide(window);
    });
  }
  void focus() override {
    on_main_thread([this] {
      if (window) gtk_window_present(GTK_WINDOW(window));
    });
  }
  void set_title(std::string_view title) override {
    // The title is copied into the closure, as the caller's text may be gone by the time it runs.
    on_main_thread([this, title = std::string(title)] {
      if (window) gtk_window_set_title(GTK_WINDOW(window), title.c_str());
    });
  }
  void quit(int status) override {
    on_main_thread([this, status] {
      exit_status = status;
      // Gone at once, as a closed window is, while the tasks get their wait.
      if (window) {
        gtk_widget_hide(window);
        // The loop that would otherwise send the hide request is about to end, so the request is
        // pushed to the display by hand.
        gdk_display_flush(gtk_widget_get_display(window));
      }
      if (app) g_application_quit(G_APPLICATION(app));
    });
  }

  // EventSink
  void emit(std::string_view name, std::string_view payload_json) override {
    // The name is quoted here but the payload goes in as it stands, so it must already be valid
    // JSON. An event "x" with an empty payload becomes __nolvane_bridge._emit("x", null).
    std::string script = "__nolvane_bridge._emit(" + json_quote(name) + ", " +
                         (payload_json.empty() ? std::string("null") : std::string(payload_json)) + ")";
    on_main_thread([this, script = std::move(script), name = std::string(name)] {
      // An event that runs before build() has made the view is dropped, not kept for later.
      if (!view) return;
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                          nullptr);
      log("emitted " + name);
    });
  }

  void watch_tray_host() {
    tray.watch_host(
        [this](bool present) { log(present ? "a tray host is present" : "no tray host is present"); });
  }
  // Ctrl+Q leaves as the tray's "Quit nolvane" does, tray host or not.
  void add_quit_key() {
    GSimpleAction* action = g_simple_action_new("quit", nullptr);
    g_signal_connect(action, "activate",
                     G_CALLBACK(+[](GSimpleAction*, GVariant*, Impl* self) { self->quit(0); }), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    // The action map holds its own reference, so the one from the constructor is given back.
    g_object_unref(action);
    const gchar* keys[] = {"<Primary>q", nullptr};
    // The "app." prefix addresses actions in the application's own map; the action itself is
    // registered as plain "quit".
    gtk_application_set_accels_for_action(app, "app.quit", keys);
  }
  void build();
  void serve(WebKitURISchemeRequest* request);
  void take_message(JSCValue* value, WebKitScriptMessageReply* reply);
};

void Shell::Impl::serve(WebKitURISchemeRequest* request) {
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_own_page(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not an own page");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  // The hook receives just the path and the response below has status 200 whatever it returns, so
  // what an unknown path yields is for the hook to decide.
  ServedFile file = hooks.serve(webkit_uri_scheme_request_get_path(request));
  gsize size = file.body.size();
  // Copies the body, because WebKit may still be reading the stream after this function and its
  // ServedFile are gone.
  GBytes* bytes = g_bytes_new(file.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, file.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.content_type.c_str());
  if (file.with_policy) soup_message_headers_append(headers, "Content-Security-Policy", hooks.policy.c_str());
  // The response takes over the headers, which is why they are not released with the other objects
  // below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Sorts a message from the page by its properties: "report" first, then "shown" in debug runs,
// then "cmd". Only the last reaches the dispatch hook; the first two are answered with null here.
void Shell::Impl::take_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  JSCContext* context = jsc_value_get_context(value);
  // Only the own page of this window reaches the commands.
  const gchar* page = view ? webkit_web_view_get_uri(view) : nullptr;
  if (!page || !is_own_page(page) || !jsc_value_is_object(value)) {
    webkit_script_message_reply_return_error_message(reply, "the bridge message is malformed");
    return;
  }
  if (std::string report = property_text(value, "report"); !report.empty()) {
    if (hooks.debug_log) {
      log("policy violation: " + property_text(value, "directive") + " blocked " +
          property_text(value, "blocked"));
    }
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(context));
    return;
  }
  // Without the debug log this branch is skipped, and a message with nothing but "shown" is
  // refused below for want of a command.
  if (std::string shown = property_text(value, "shown"); hooks.debug_log && !shown.empty()) {
    // the wall clock in ms, beside the one the measurement started the process at
    log("shown " + shown + " at " + std::to_string(g_get_real_time() / 1000) + " ms");
    webkit_script_message_reply_return_value(reply, jsc_value_new_null(context));
    return;
  }
  std::string cmd = property_text(value, "cmd");
  if (cmd.empty()) {
    webkit_script_message_reply_return_error_message(reply, "the bridge message is malformed");
    return;
  }
  JSCValue* args = jsc_value_object_get_property(value, "args");
  gchar* args_json = jsc_value_to_json(args, 0);
  // Missing arguments are an empty object, as on the test host's bridge.
  std::string args_text = args_json ? args_json : "{}";
  g_free(args_json);
  g_object_unref(args);

  // The reply and its context live until the answer, which may come from a worker.
  webkit_script_message_reply_ref(reply);
  // The closure in finish gives back this reference and the one on the reply. The dispatch hook
  // must therefore call exactly one of the two answer functions, once: a second call would release
  // references already given back, and no call would keep them for good.
  g_object_ref(context);
  // Serves both outcomes: with a value in json the page's promise resolves, with nullopt it
  // rejects with the error text. It may be called on a worker, so it only queues the work on the
  // reply and its context.
  auto finish = [this, reply, context, cmd](std::optional<std::string> json, std::string error) {
    on_main_thread([this, reply, context, cmd, json = std::move(json), error = std::move(error)] {
      if (json) {
        // The JSON goes over as one string, unparsed; invoke() in the bridge script parses it and
        // yields null if it cannot.
        JSCValue* result = jsc_value_new_string(context, json->c_str());
        webkit_script_message_reply_return_value(reply, result ? result : jsc_value_new_null(context));
        if (result) g_object_unref(result);
        log("answered " + cmd);
        // Only the first successful "rooms" answer starts the measurement. The script waits for
        // the next frame and posts a "shown" message, which comes back to take_message() and is
        // logged with the time.
        if (hooks.debug_log && cmd == "rooms" && !rooms_answered && view) {
          rooms_answered = true;
          webkit_web_view_evaluate_javascript(view, kShownRoomsScript, -1, nullptr, nullptr, nullptr, nullptr,
                                              nullptr);
        }
      } else {
        webkit_script_message_reply_return_error_message(reply, error.c_str());
        log("answered " + cmd + " with the error: " + error);
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  };
  hooks.dispatch(cmd, args_text,
                 Answer{[finish](std::string json) { finish(std::move(json), {}); },
                        [finish](std::string text) { finish(std::nullopt, std::move(text)); }});
}

// Makes the view and the window. The scheme, the bridge script and the signal handlers are set up
// before the page is loaded near the end, so they already apply to its first request.
void Shell::Impl::build() {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(
      context, kScheme,
      [](WebKitURISchemeRequest* request, gpointer self) { static_cast<Impl*>(self)->serve(request); }, this,
      nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure for the clipboard; CORS-enabled for module scripts with crossorigin.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // kBridgeScript opens a function and leaves it open. The debug parts are appended inside it,
  // where they can use its local names such as handler, and the line added last closes and calls
  // it.
  std::string script = kBridgeScript;
  if (hooks.debug_log) {
    script += kDebugReportScript;
    if (!hooks.debug_image_probe.empty()) {
      // json_quote() turns the address into a script literal, so quotes in it cannot end the
      // string early.
      script += "  window.addEventListener(\"load\", () => { const img = new Image(); img.src = " +
                json_quote(hooks.debug_image_probe) + "; document.body.appendChild(img); });\n";
    }
  }
  script += "})();\n";
  const gchar* allowed[] = {"nolvane://localhost/*", nullptr};
  // Injected at document start, so the bridge exists before the page's own scripts look for it.
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allowed, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive without a receiver.
  // Returning TRUE tells WebKit the reply is taken care of, even when it comes later.
  g_signal_connect(content, "script-message-with-reply-received::nolvane",
                   G_CALLBACK(+[](WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  Impl* self) -> gboolean {
                     self->take_message(value, reply);
                     return TRUE;
                   }),
                   this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

  // The context and the content manager can be given only at construction, hence g_object_new with
  // both.
  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);

  g_signal_connect(view, "context-menu", G_CALLBACK(+[]() -> gboolean { return TRUE; }), nullptr);
  // Returning no widget refuses the new window a page asks for.
  g_signal_connect(view, "create", G_CALLBACK(+[]() -> GtkWidget* { return nullptr; }), nullptr);
  g_signal_connect(
      view, "decide-policy",
      G_CALLBACK(+[](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     Impl*) -> gboolean {
        // FALSE leaves responses to WebKit's default handling; the rule below is about where the
        // view may go.
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
          WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
          const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
          // Only a navigation to an own page is let through. A request for a new window has
          // another decision type, so it is ignored even when its address is an own page.
          if (uri && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
          }
        }
        // Outside addresses open only through the open_link command.
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }),
      this);
  // Keyboard zoom stays off.
  g_signal_connect(view, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key) -> gboolean {
                     // TRUE swallows the key and FALSE passes it on, so Ctrl with plus is stopped
                     // while plus alone still types.
                     if (!(key->state & GDK_CONTROL_MASK)) return FALSE;
                     switch (key->keyval) {
                       case GDK_KEY_plus:
                       case GDK_KEY_equal:
                       case GDK_KEY_minus:
                       case GDK_KEY_0:
                       case GDK_KEY_KP_Add:
                       case GDK_KEY_KP_Subtract:
                         return TRUE;
                       default:
                         return FALSE;
                     }
                   }),
                   nullptr);
  // File drops are the shell's, before WebKit's own handlers (connected after).
  g_signal_connect(view, "drag-drop",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, guint time,
                                  Impl* self) -> gboolean {
                     GdkAtom uri_list = gdk_atom_intern_static_string("text/uri-list");
                     bool files = false;
                     for (GList* t = gdk_drag_context_list_targets(drag); t; t = t->next) {
                       if (GDK_POINTER_TO_ATOM(t->data) == uri_list) files = true;
                     }
                     // Keeps WebKit's own drop handler from running as well, which would answer
                     // the same drop a second time.
                     g_signal_stop_emission_by_name(widget, "drag-drop");
                     // A drop without a file list, such as dragged text, is ended as failed and
                     // does not reach the page.
                     if (!files) {
                       gtk_drag_finish(drag, FALSE, FALSE, time);
                       return TRUE;
                     }
                     // Set before the data is requested, so that the handler below recognises it.
                     // The drop is finished there, not here.
                     self->taking_drop = true;
                     gtk_drag_get_data(widget, drag, uri_list, time);
                     return TRUE;
                   }),
                   this);
  g_signal_connect(view, "drag-data-received",
                   G_CALLBACK(+[](GtkWidget* widget, GdkDragContext* drag, gint, gint, GtkSelectionData* data,
                                  guint, guint time, Impl* self) {
                     if (!self->taking_drop) return;  // WebKit's own look at a drag in motion
                     self->taking_drop = false;
                     g_signal_stop_emission_by_name(widget, "drag-data-received");
                     std::vector<std::string> paths;
                     if (gchar** uris = gtk_selection_data_get_uris(data)) {
                       for (gchar** u = uris; *u; ++u) {
                         if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
                           paths.emplace_back(path);
                           g_free(path);
                         }
                       }
                       g_strfreev(uris);
                     }
                     // The second flag is FALSE so that the source does not delete its files, as
                     // it would after a move.
                     gtk_drag_finish(drag, TRUE, FALSE, time);
                     if (!paths.empty() && self->hooks.on_drop) self->hooks.on_drop(std::move(paths));
                   }),
                   this);

  // GTK's start-up derived a capitalised class from the program's name.
  gdk_set_program_class(hooks.desktop_id.c_str());
  gtk_window_set_default_icon_name(hooks.desktop_id.c_str());
  window = gtk_application_window_new(app);
  gtk_window_set_title(GTK_WINDOW(window), hooks.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), hooks.width, hooks.height);
  GdkGeometry minimum{};
  minimum.min_width = hooks.min_width;
  minimum.min_height = hooks.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &minimum, GDK_HINT_MIN_SIZE);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Impl* self) -> gboolean {
                     if (self->hooks.on_close) self->hooks.on_close(self->tray.host_present());
                     return TRUE;  // the window stays; the hook hides it or quits
                   }),
                   this);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Impl* self) -> gboolean {
                     // FALSE in both focus handlers lets GTK go on with its own focus handling.
                     if (self->hooks.on_focus) self->hooks.on_focus(true);
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, Impl* self) -> gboolean {
                     if (self->hooks.on_focus) self->hooks.on_focus(false);
                     return FALSE;
                   }),
                   this);
  webkit_web_view_load_uri(view, kEntryPage);
  gtk_widget_show_all(window);

  dialogs.emplace(GTK_WINDOW(window));
}

Shell::Shell(ShellHooks hooks) : impl_(std::make_unique<Impl>(std::move(hooks))) {}

Shell::~Shell() {
  // Null when run() was never called.
  if (impl_->app) g_object_unref(impl_->app);
}

// Blocks until the application quits. The calling thread becomes the main thread, so the window
// work queued by other threads runs here.
int Shell::run(int argc, char** argv) {
  mark_main_thread();
  // The window class (X11) and app id (Wayland) come from the program's
  // name: the desktop finds the entry and icon by it whatever the instance's id.
  g_set_prgname(impl_->hooks.desktop_id.c_str());
  // Untitled windows (the file dialogs) go by the application's name, which
  // would otherwise be the program's.
  g_set_application_name(impl_->hooks.title.c_str());
  impl_->app = gtk_application_new(impl_->hooks.application_id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect(impl_->app, "activate", G_CALLBACK(+[](GtkApplication*, Impl* self) {
                     // The window pointer tells the first activation from later ones, so the page
                     // is built and on_ready called only once.
                     if (self->window) {
                       // A second launch: the way back on desktops without a tray host.
                       self->show();
                       return;
                     }
                     // on_ready comes last, because it may use the window and dialogs that build()
                     // makes.
                     self->watch_tray_host();
                     self->add_quit_key();
                     self->build();
                     if (self->hooks.on_ready) {
                       if (auto failure = self->hooks.on_ready()) {
                         std::fprintf(stderr, "%s\n", failure->c_str());
                         // Set before the quit, so that run() returns 101 although the loop itself
                         // ends normally.
                         self->exit_status = 101;
                         g_application_quit(G_APPLICATION(self->app));
                       }
                     }
                   }),
                   impl_.get());
  // A session ending sends SIGTERM: leave the loop as "Quit nolvane" does.
  g_unix_signal_add(
      SIGTERM,
      +[](gpointer app) -> gboolean {
        // GLib runs this from the main loop, not inside the signal handler, where such a call
        // would not be allowed.
        g_application_quit(G_APPLICATION(app));
        return G_SOURCE_REMOVE;
      },
      impl_->app);
  int status = g_application_run(G_APPLICATION(impl_->app), argc, argv);
  // After quit(3) this is 3; after quit(0) or SIGTERM, with exit_status still 0, it is what the
  // loop returned.
  return impl_->exit_status != 0 ? impl_->exit_status : status;
}

// The namespace is spelled out because the bare name would find this method again and recurse
// without end.
void Shell::close_main_thread() { gtk::close_main_thread(); }

// The window and the event sink are the same object, and it lives only as long as the shell.
Window& Shell::window() { return *impl_; }
EventSink& Shell::events() { return *impl_; }
Tray& Shell::tray() { return impl_->tray; }
Notifier& Shell::notifier() { return impl_->notifier; }
// Valid only once build() has run; before that the optional is empty.
Dialogs& Shell::dialogs() { return *impl_->dialogs; }
Opener& Shell::opener() { return impl_->opener; }

bool Shell::is_own_page(std::string_view uri) {
  GUri* parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  bool own = scheme && host && std::string_view(scheme) == kScheme && std::string_view(host) == "localhost";
  // The scheme and host belong to the parsed address, so the comparison is finished before it is
  // released.
  g_uri_unref(parsed);
  return own;
}

}  // namespace nolvane::platform::gtk
