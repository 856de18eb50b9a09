#include "platform/linux/secret_service.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace nolvane::platform {
namespace {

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

// Asks the service to unlock the item; the service shows its prompt. True
// when the item is unlocked afterwards, false when the prompt was refused.
expected<bool, SecretStoreError> unlock_item(SecretService* service, SecretItem* item) {
  GList* objects = g_list_append(nullptr, item);
  GList* unlocked = nullptr;
  GError* error = nullptr;
  secret_service_unlock_sync(service, objects, nullptr, &unlocked, &error);
  g_list_free(objects);
  const bool any = unlocked != nullptr;
  g_list_free_full(unlocked, g_object_unref);
  if (error != nullptr) return unexpected(SecretStoreError::failed(error_text(error)));
  return any;
}

expected<std::optional<crypto::SecretBytes>, SecretStoreError> secret_of(SecretItem* item) {
  std::unique_ptr<SecretValue, ValueDeleter> value(secret_item_get_secret(item));
  if (value == nullptr) return unexpected(SecretStoreError::failed("the secret could not be loaded"));
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  crypto::SecretBytes out(BytesView(reinterpret_cast<const std::uint8_t*>(bytes), length));
  return std::optional<crypto::SecretBytes>(std::move(out));
}

// Whether the service has a default collection: a desktop whose person
// cancelled the new keyring's prompt has none, and a store then fails with
// a bare "Object does not exist at path".
bool default_collection_present(SecretService* service) {
  GError* error = nullptr;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return true;
}

struct Connection {
  SecretService* service = nullptr;
  std::string error;
};

// Made once; the service object lives as long as the process.
const Connection& connection() {
  static const Connection made = [] {
    Connection c;
    GError* error = nullptr;
    c.service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    if (c.service == nullptr) c.error = error_text(error);
    return c;
  }();
  return made;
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
    GError* error = nullptr;
    if (!secret_service_store_sync(service, nolvane_schema(), attributes.get(), SECRET_COLLECTION_DEFAULT,
                                   label.c_str(), value.get(), nullptr, &error)) {
      std::string text = error_text(error);
      if (!default_collection_present(service))
        return unexpected(SecretStoreError::no_keyring(std::move(text)));
      return unexpected(SecretStoreError::failed(std::move(text)));
    }
    return {};
  }

  expected<void, SecretStoreError> set_without_prompt(std::string_view entry, BytesView secret,
                                                      SecretForm form) override {
    {
      std::lock_guard lock(mutex_);
      NV_TRY(SecretService * service, reach());
      GError* error = nullptr;
      SecretCollection* collection = secret_collection_for_alias_sync(
          service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
      if (error != nullptr) g_error_free(error);
      if (collection == nullptr)
        return unexpected(SecretStoreError::no_keyring("there is no default keyring"));
      const bool locked = secret_collection_get_locked(collection) != FALSE;
      g_object_unref(collection);
      if (locked) return unexpected(SecretStoreError::locked("the collection is locked"));
    }
    return set(entry, secret, form);
  }

  expected<bool, SecretStoreError> remove(std::string_view entry) override {
    std::lock_guard lock(mutex_);
    NV_TRY(SecretService * service, reach());
    auto attributes = attributes_of(entry);
    GError* error = nullptr;
    // A locked match is passed over by the clear, which then reads as
    // "nothing there": the caller would forget a key that stays behind.
    // Unlocking is asked for only where a prompt can show, as for get.
    std::unique_ptr<GList, ItemsDeleter> items(secret_service_search_sync(
        service, nolvane_schema(), attributes.get(), SECRET_SEARCH_ALL, nullptr, &error));
    if (error != nullptr) return unexpected(SecretStoreError::failed(error_text(error)));
    for (GList* at = items.get(); at != nullptr; at = at->next) {
      auto* item = static_cast<SecretItem*>(at->data);
      if (!secret_item_get_locked(item)) continue;
      if (!display_present()) return unexpected(SecretStoreError::locked("the collection is locked"));
      NV_TRY(bool unlocked, unlock_item(service, item));
      if (!unlocked) return unexpected(SecretStoreError::locked("the collection is locked"));
    }
    const gboolean removed =
        secret_service_clear_sync(service, nolvane_schema(), attributes.get(), nullptr, &error);
    if (error != nullptr) return unexpected(SecretStoreError::failed(error_text(error)));
    return removed != FALSE;
  }

 private:
  // The entry's secret; a locked one is unlocked through the desktop's prompt
  // only when `may_prompt`.
  expected<std::optional<crypto::SecretBytes>, SecretStoreError> read(std::string_view entry,
                                                                      bool may_prompt) {
    std::lock_guard lock(mutex_);
    NV_TRY(SecretService * service, reach());
    auto attributes = attributes_of(entry);
    GError* error = nullptr;
    // Without SECRET_SEARCH_UNLOCK: a locked match must be seen as locked, not
    // as absent; unlocking is asked for below, only where a prompt may show.
    std::unique_ptr<GList, ItemsDeleter> items(secret_service_search_sync(
        service, nolvane_schema(), attributes.get(), SECRET_SEARCH_LOAD_SECRETS, nullptr, &error));
    if (error != nullptr) return unexpected(SecretStoreError::failed(error_text(error)));
    if (items == nullptr) return std::optional<crypto::SecretBytes>();
    auto* item = static_cast<SecretItem*>(items->data);
    if (!secret_item_get_locked(item)) return secret_of(item);
    if (!may_prompt) return unexpected(SecretStoreError::locked("the collection is locked"));
    NV_TRY(bool unlocked, unlock_item(service, item));
    if (!unlocked) return unexpected(SecretStoreError::locked("the collection is locked"));
    if (!secret_item_load_secret_sync(item, nullptr, &error)) {
      return unexpected(SecretStoreError::failed(error_text(error)));
    }
    return secret_of(item);
  }

  static expected<SecretService*, SecretStoreError> reach() {
    const Connection& c = connection();
    if (c.service == nullptr) return unexpected(SecretStoreError::unavailable(c.error));
    return c.service;
  }

  // libsecret's sync calls each run a private main loop; one at a time keeps
  // them from interleaving on the shared service object.
  std::mutex mutex_;
};

}  // namespace

SecretStore& secret_service() {
  static SecretServiceStore store;
  return store;
}

}  // namespace nolvane::platform
