#include "platform/linux/secret_service.h"

#include <glib-unix.h>
#include <libsecret/secret.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace nolvane::platform {
namespace {

constexpr const char* kServiceName = "org.freedesktop.secrets";
constexpr std::string_view kGone = "the desktop's keyring went away";
constexpr std::string_view kQuitting = "nolvane is quitting";

const SecretSchema* nolvane_schema() {
  static const SecretSchema schema = {
      "nolvane",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

struct ErrorDeleter {
  void operator()(GError* e) const { g_error_free(e); }
};
struct TableDeleter {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueDeleter {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
struct ItemsDeleter {
  void operator()(GList* l) const { g_list_free_full(l, g_object_unref); }
};
struct ObjectDeleter {
  void operator()(gpointer o) const { g_object_unref(o); }
};

std::string error_text(GError* error) {
  std::unique_ptr<GError, ErrorDeleter> owned(error);
  if (owned == nullptr || owned->message == nullptr) return "the Secret Service gave no reason";
  return owned->message;
}

std::unique_ptr<GHashTable, TableDeleter> attributes_of(std::string_view entry) {
  const std::string name(entry);
  return std::unique_ptr<GHashTable, TableDeleter>(
      secret_attributes_build(nolvane_schema(), "entry", name.c_str(), nullptr));
}

// A prompt needs somewhere to show; a headless run must never wait on one.
bool display_present() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Every call runs asynchronously on a main context of its own on the calling
// thread, which waits only until the call finishes or its wait is ended: when
// the service's bus name loses its owner (a prompt's answer would never come:
// libsecret's own wait does not end then), on quitting, and on SIGTERM where
// the process takes it through GLib.
enum class Ended { No, Gone, Quit };

struct Wait {
  GMainContext* context = nullptr;
  GAsyncResult* result = nullptr;  // on the waiting thread only
  std::atomic<Ended> ended{Ended::No};
  ~Wait() {
    if (result != nullptr) g_object_unref(result);
    g_main_context_unref(context);
  }
};
using WaitRef = std::shared_ptr<Wait>;

std::mutex waits_mutex;
std::set<WaitRef> live_waits;  // under waits_mutex
bool quitting = false;         // under waits_mutex
std::atomic<bool> service_lost{false};
std::atomic<bool> sigterm_ends{false};

// From any thread.
void end_wait(const WaitRef& wait, Ended why) {
  Ended none = Ended::No;
  if (wait->ended.compare_exchange_strong(none, why)) g_main_context_wakeup(wait->context);
}

void end_every_wait() {
  std::set<WaitRef> ending;
  {
    std::lock_guard lock(waits_mutex);
    quitting = true;
    ending = live_waits;
  }
  for (const WaitRef& wait : ending) end_wait(wait, Ended::Quit);
}

void delete_ref(gpointer data) { delete static_cast<WaitRef*>(data); }

void on_done(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<WaitRef> wait(static_cast<WaitRef*>(data));
  (*wait)->result = G_ASYNC_RESULT(g_object_ref(result));
}

void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
  service_lost = true;
  end_wait(*static_cast<WaitRef*>(data), Ended::Gone);
}

gboolean on_sigterm(gpointer) {
  end_every_wait();
  return G_SOURCE_REMOVE;
}

// Whether the service's bus name is no longer held by the daemon the
// service was connected to: a call may fail, or a prompt read as dismissed,
// before the name's watch tells that the daemon went away.
bool service_replaced(SecretService* service) {
  std::unique_ptr<gchar, decltype(&g_free)> was(g_dbus_proxy_get_name_owner(G_DBUS_PROXY(service)), g_free);
  GVariant* now = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), "org.freedesktop.DBus", "/org/freedesktop/DBus",
      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (now == nullptr) return true;
  const gchar* owner = nullptr;
  g_variant_get(now, "(&s)", &owner);
  const bool replaced = was == nullptr || std::string_view(owner) != was.get();
  g_variant_unref(now);
  if (replaced) service_lost = true;
  return replaced;
}

SecretStoreError ended_error(Ended why) {
  if (why == Ended::Gone) return SecretStoreError::gone(std::string(kGone));
  return SecretStoreError::failed(std::string(kQuitting));
}

// Runs `start(callback, data)` and hands its result to
// `finish(result, &error)`, which returns the call's value. `watched` is the
// service whose going away ends the wait; none while connecting.
template <typename Start, typename Finish>
auto await_call(SecretService* watched, Start start, Finish finish)
    -> expected<decltype(finish(static_cast<GAsyncResult*>(nullptr), static_cast<GError**>(nullptr))),
                SecretStoreError> {
  auto wait = std::make_shared<Wait>();
  wait->context = g_main_context_new();
  {
    std::lock_guard lock(waits_mutex);
    if (quitting) return unexpected(ended_error(Ended::Quit));
    live_waits.insert(wait);
  }
  g_main_context_push_thread_default(wait->context);
  guint watch = 0;
  if (watched != nullptr) {
    watch = g_bus_watch_name_on_connection(g_dbus_proxy_get_connection(G_DBUS_PROXY(watched)), kServiceName,
                                           G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, on_vanished,
                                           new WaitRef(wait), delete_ref);
  }
  GSource* sigterm = nullptr;
  if (sigterm_ends) {
    sigterm = g_unix_signal_source_new(SIGTERM);
    g_source_set_callback(sigterm, on_sigterm, nullptr, nullptr);
    g_source_attach(sigterm, wait->context);
  }
  start(on_done, new WaitRef(wait));
  while (wait->result == nullptr && wait->ended == Ended::No) g_main_context_iteration(wait->context, TRUE);
  if (watch != 0) g_bus_unwatch_name(watch);
  if (sigterm != nullptr) {
    g_source_destroy(sigterm);
    g_source_unref(sigterm);
  }
  {
    std::lock_guard lock(waits_mutex);
    live_waits.erase(wait);
  }
  // An ended call is left behind on its context, which nothing runs again.
  // It is not cancelled: libsecret would dismiss the prompt, which can end
  // GNOME Keyring's daemon itself. Its prompt stays up with the daemon, after
  // this process too, and an answer given there later still unlocks.
  if (wait->result == nullptr) {
    g_main_context_pop_thread_default(wait->context);
    return unexpected(ended_error(wait->ended));
  }
  GError* error = nullptr;
  auto value = finish(wait->result, &error);
  // What the call and the unwatching left queued, as libsecret's own waits do.
  while (g_main_context_iteration(wait->context, FALSE)) {
  }
  g_main_context_pop_thread_default(wait->context);
  // A call that came back whole stands, whatever went away after it.
  if (error == nullptr) return value;
  if (wait->ended == Ended::Gone || (watched != nullptr && service_replaced(watched))) {
    g_error_free(error);
    return unexpected(ended_error(Ended::Gone));
  }
  return unexpected(SecretStoreError::failed(error_text(error)));
}

// Asks the service to unlock the item or collection; the service shows its
// prompt. True when it is unlocked afterwards, false when the prompt was refused.
expected<bool, SecretStoreError> unlock(SecretService* service, gpointer object) {
  GList* objects = g_list_append(nullptr, object);
  auto unlocked = await_call(
      service,
      [&](GAsyncReadyCallback done, gpointer data) {
        secret_service_unlock(service, objects, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        GList* list = nullptr;
        secret_service_unlock_finish(service, result, &list, error);
        const bool any = list != nullptr;
        g_list_free_full(list, g_object_unref);
        return any;
      });
  g_list_free(objects);
  // A daemon that ends during its prompt reads as a dismissed prompt.
  if (unlocked && !*unlocked && service_replaced(service)) return unexpected(ended_error(Ended::Gone));
  return unlocked;
}

expected<std::optional<crypto::SecretBytes>, SecretStoreError> secret_of(SecretItem* item) {
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
  if (value == nullptr) return unexpected(SecretStoreError::failed("the secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  crypto::SecretBytes out(BytesView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  return std::optional<crypto::SecretBytes>(std::move(out));
}

expected<std::unique_ptr<GList, ItemsDeleter>, SecretStoreError> search(SecretService* service,
                                                                        GHashTable* attributes,
                                                                        SecretSearchFlags flags) {
  return await_call(
      service,
      [&](GAsyncReadyCallback done, gpointer data) {
        secret_service_search(service, nolvane_schema(), attributes, flags, nullptr, done, data);
      },
      [&](GAsyncResult* result, GError** error) {
        return std::unique_ptr<GList, ItemsDeleter>(secret_service_search_finish(service, result, error));
      });
}

// Whether `error` tells of an object the service does not have: GNOME
// Keyring's own error, or libsecret's for a collection that has no properties.
bool no_such_object(const GError* error) {
  return g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
}

// The default collection; none when the service has none (a desktop whose
// person cancelled the new keyring's prompt). A service gone meanwhile also
// reads as no object, so that is told apart first.
expected<std::unique_ptr<SecretCollection, ObjectDeleter>, SecretStoreError> default_collection(
    SecretService* service) {
  return await_call(
      service,
      [&](GAsyncReadyCallback done, gpointer data) {
        secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, done,
                                    data);
      },
      [&](GAsyncResult* result, GError** error) {
        GError* failed = nullptr;
        std::unique_ptr<SecretCollection, ObjectDeleter> collection(
            secret_collection_for_alias_finish(result, &failed));
        if (failed != nullptr && no_such_object(failed) && !service_replaced(service)) {
          g_error_free(failed);
          return std::unique_ptr<SecretCollection, ObjectDeleter>();
        }
        if (failed != nullptr) g_propagate_error(error, failed);
        return collection;
      });
}

expected<SecretService*, SecretStoreError> connect_service() {
  return await_call(
      nullptr,
      [](GAsyncReadyCallback done, gpointer data) {
        secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, done, data);
      },
      [](GAsyncResult* result, GError** error) { return secret_service_open_finish(result, error); });
}

class SecretServiceStore final : public SecretStore {
 public:
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> get(std::string_view entry) override {
    return read(entry, display_present());
  }

  expected<std::optional<crypto::SecretBytes>, SecretStoreError> get_without_prompt(
      std::string_view entry) override {
    return read(entry, false);
  }

  expected<void, SecretStoreError> set(std::string_view entry, BytesView secret, SecretForm form) override {
    std::lock_guard lock(mutex_);
    NV_TRY(SecretService * service, reach());
    auto attributes = attributes_of(entry);
    const char* type = form == SecretForm::Binary ? "application/octet-stream" : "text/plain";
    std::unique_ptr<SecretValue, ValueDeleter> value(secret_value_new(
        reinterpret_cast<const gchar*>(secret.data()), static_cast<gssize>(secret.size()), type));
    const std::string label = "nolvane " + std::string(entry);
    auto stored = await_call(
        service,
        [&](GAsyncReadyCallback done, gpointer data) {
          secret_service_store(service, nolvane_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                               label.c_str(), value.get(), nullptr, done, data);
        },
        [&](GAsyncResult* result, GError** error) {
          return secret_service_store_finish(service, result, error) != FALSE;
        });
    if (!stored && stored.error().kind() == SecretStoreError::Kind::Failed) {
      // Without a default collection the store fails with a bare "Object
      // does not exist at path".
      auto collection = default_collection(service);
      if (collection && *collection == nullptr)
        return unexpected(SecretStoreError::no_keyring(stored.error().text()));
    }
    if (!stored) return unexpected(stored.error());
    return {};
  }

  expected<void, SecretStoreError> set_without_prompt(std::string_view entry, BytesView secret,
                                                      SecretForm form) override {
    {
      std::lock_guard lock(mutex_);
      NV_TRY(SecretService * service, reach());
      NV_TRY(auto collection, default_collection(service));
      if (collection == nullptr)
        return unexpected(SecretStoreError::no_keyring("there is no default keyring"));
      if (secret_collection_get_locked(collection.get()) != FALSE)
        return unexpected(SecretStoreError::locked("the collection is locked"));
    }
    return set(entry, secret, form);
  }

  expected<bool, SecretStoreError> remove(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    NV_TRY(SecretService * service, reach());
    auto attributes = attributes_of(entry);
    // A locked match is passed over by the clear, which then reads as
    // "nothing there": the caller would forget a key that stays behind.
    // Unlocking is asked for only where a prompt can show, as for get.
    NV_TRY(auto items, search(service, attributes.get(), SECRET_SEARCH_ALL));
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (!secret_item_get_locked(item)) continue;
      if (!display_present()) return unexpected(SecretStoreError::locked("the collection is locked"));
      NV_TRY(bool unlocked, unlock(service, item));
      if (!unlocked) return unexpected(SecretStoreError::locked("the collection is locked"));
    }
    return await_call(
        service,
        [&](GAsyncReadyCallback done, gpointer data) {
          secret_service_clear(service, nolvane_schema(), attributes.get(), nullptr, done, data);
        },
        [&](GAsyncResult* result, GError** error) {
          return secret_service_clear_finish(service, result, error) != FALSE;
        });
  }

  void end_waits() override { end_every_wait(); }

 private:
  // The entry's secret; a locked one is unlocked through the desktop's prompt
  // only when `may_prompt`.
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> read(std::string_view entry,
                                                                      bool may_prompt) {
    std::lock_guard lock(mutex_);
    NV_TRY(SecretService * service, reach());
    auto attributes = attributes_of(entry);
    // Without SECRET_SEARCH_UNLOCK: a locked match must be seen as locked, not
    // as absent; unlocking is asked for below, only where a prompt may show.
    NV_TRY(auto items, search(service, attributes.get(), SECRET_SEARCH_LOAD_SECRETS));
    if (items == nullptr) {
      // A keyring the daemon loaded locked shows none of its items, so
      // nothing found there is not "no key".
      NV_TRY(auto collection, default_collection(service));
      if (collection == nullptr || secret_collection_get_locked(collection.get()) == FALSE)
        return std::optional<crypto::SecretBytes>();
      if (!may_prompt) return unexpected(SecretStoreError::locked("the collection is locked"));
      NV_TRY(bool unlocked, unlock(service, collection.get()));
      if (!unlocked) return unexpected(SecretStoreError::locked("the collection is locked"));
      NV_TRY(items, search(service, attributes.get(), SECRET_SEARCH_LOAD_SECRETS));
      if (items == nullptr) return std::optional<crypto::SecretBytes>();
    }
    auto* item = static_cast<SecretItem*>(items->data);
    if (!secret_item_get_locked(item)) return secret_of(item);
    if (!may_prompt) return unexpected(SecretStoreError::locked("the collection is locked"));
    NV_TRY(bool unlocked, unlock(service, item));
    if (!unlocked) return unexpected(SecretStoreError::locked("the collection is locked"));
    NV_TRY_VOID(await_call(
        service,
        [&](GAsyncReadyCallback done, gpointer data) { secret_item_load_secret(item, nullptr, done, data); },
        [&](GAsyncResult* result, GError** error) {
          return secret_item_load_secret_finish(item, result, error) != FALSE;
        }));
    return secret_of(item);
  }

  // The service, connected at the first call. A failed first connection is
  // the Unavailable error of every later call; a service that went away is
  // connected again at the next call, so a restarted keyring is found. The
  // bus name's owner is asked each time: the name's watch runs only during a
  // call, and a daemon may be replaced between two.
  expected<SecretService*, SecretStoreError> reach() {
    const bool replaced = service_ != nullptr && service_replaced(service_);
    if (service_ != nullptr && (service_lost.exchange(false) || replaced)) {
      g_object_unref(service_);
      service_ = nullptr;
      lost_ = true;
    }
    if (service_ != nullptr) return service_;
    if (failure_) return unexpected(SecretStoreError::unavailable(*failure_));
    auto made = connect_service();
    if (!made) {
      if (made.error().text() == kQuitting) return unexpected(made.error());
      if (!lost_) failure_ = made.error().text();
      return unexpected(SecretStoreError::unavailable(made.error().text()));
    }
    service_ = *made;
    return service_;
  }

  // One call at a time on the service; a call that waits too long is ended
  // by end_waits or by the service going away, so it never holds the rest.
  std::mutex mutex_;
  SecretService* service_ = nullptr;    // under mutex_
  std::optional<std::string> failure_;  // under mutex_
  bool lost_ = false;                   // under mutex_: the service went away once
};

}  // namespace

SecretStore& secret_service() {
  static SecretServiceStore store;
  return store;
}

void end_keyring_waits_on_sigterm() { sigterm_ends = true; }

}  // namespace nolvane::platform
