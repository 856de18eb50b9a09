// Locks the Secret Service's default collection, as a login keyring is after
// an automatic log-in. For the tests that run against a real keyring daemon.
#pragma once

#include <gtest/gtest.h>
#include <libsecret/secret.h>

namespace nolvane::testing {

inline void lock_default_collection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gboolean locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  g_object_unref(service);
  ASSERT_TRUE(locked) << error->message;
}

// How many items the keyring holds under the program's entry name, locked
// ones counted: what stays in a locked collection without being unlocked.
inline int keyring_items(const char* entry) {
  static const SecretSchema schema = {
      "nolvane",
      SECRET_SCHEMA_NONE,
      {{"entry", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  if (service == nullptr) return -1;
  GHashTable* attributes = secret_attributes_build(&schema, "entry", entry, nullptr);
  GList* items = secret_service_search_sync(service, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  g_object_unref(service);
  if (error != nullptr) {
    g_error_free(error);
    return -1;
  }
  const int count = static_cast<int>(g_list_length(items));
  g_list_free_full(items, g_object_unref);
  return count;
}

}  // namespace nolvane::testing
