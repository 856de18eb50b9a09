/*
 * Checks the in-memory store through its public calls: how absent entries are reported, that a
 * second set replaces the first, and that injected errors come back unchanged. The results have
 * two layers, an outer one for success or failure and an inner one for what was found, and the
 * tests look at them in that order.
 */
#include "platform/secret_store.h"

#include <gtest/gtest.h>

namespace nolvane::platform {
namespace {

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// The app tells "no such entry" from a failure and relies on set replacing.
TEST(MemorySecretStore, AbsentEntriesAreValuesAndSetReplaces) {
  MemorySecretStore store;
  auto none = store.get("store-key");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto removed_none = store.remove("store-key");
  ASSERT_TRUE(removed_none.has_value());
  EXPECT_FALSE(*removed_none);

  ASSERT_TRUE(store.set("provider-p1", bytes_of("first"), SecretForm::Text).has_value());
  ASSERT_TRUE(store.set("provider-p1", bytes_of("second"), SecretForm::Text).has_value());
  auto got = store.get("provider-p1");
  ASSERT_TRUE(got.has_value() && got->has_value());
  EXPECT_EQ((*got)->reveal(), bytes_of("second"));
  // Two sets under one name leave one entry, not two.
  EXPECT_EQ(store.size(), 1u);
  auto removed = store.remove("provider-p1");
  ASSERT_TRUE(removed.has_value());
  EXPECT_TRUE(*removed);
  EXPECT_EQ(store.size(), 0u);
}

TEST(MemorySecretStore, InjectedFailuresKeepTheirKind) {
  struct Row {
    const char* name;
    SecretStoreError error;
  };
  const Row rows[] = {
      {"unavailable", SecretStoreError::unavailable("no bus")},
      {"failed", SecretStoreError::failed("the collection is locked")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new store for each row, so neither errors nor entries carry over from the row before.
    MemorySecretStore store;
    store.fail_get(row.error);
    store.fail_set(row.error);
    store.fail_remove(row.error);
    EXPECT_EQ(store.get("store-key").error(), row.error);
    EXPECT_EQ(store.set("store-key", bytes_of("k"), SecretForm::Binary).error(), row.error);
    EXPECT_EQ(store.remove("store-key").error(), row.error);
    // The get error is still in force here, so the check uses peek, which reads the map
    // regardless.
    EXPECT_FALSE(store.peek("store-key").has_value());  // a failed set keeps nothing
  }
}

}  // namespace
}  // namespace nolvane::platform
