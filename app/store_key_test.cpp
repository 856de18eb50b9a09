/*
 * Runs the store key, provider key and tool secret functions against in-memory credential stores
 * and compares what they return with exact texts and bytes. No test shares a store with another,
 * so the order of tests does not matter. Entries are planted with set, and failures with fail_get,
 * fail_set and fail_remove. After the call, peek and size show what the store itself holds, so a
 * test can tell a correct answer from a store that was changed behind it.
 */
#include "app/store_key.h"

#include <gtest/gtest.h>

#include <functional>

namespace nolvane::app {
namespace {

using platform::MemorySecretStore;
using platform::SecretForm;
using platform::SecretStoreError;

// Expected by two rows of FailureTexts: loading, and making a key, which reads first and so stops
// at the same failure.
constexpr const char* kOpenForKey =
    "the OS key store could not be opened for the store key: no bus. On Linux this needs an unlocked Secret "
    "Service (GNOME Keyring or KWallet); nolvane never keeps the key in a file.";

TEST(StoreKey, EmptyStoreMakesAKeyOnlyWhenAllowed) {
  MemorySecretStore secrets;
  CredentialStoreKey source(secrets);
  auto none = load_store_key(secrets);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  // Refusing must also leave nothing behind: the size is still 0 afterwards, so the next call
  // starts from a store without a key.
  auto refused = get_or_make_store_key(source, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kStoreKeyMissing);
  EXPECT_EQ(secrets.size(), 0u);

  auto made = get_or_make_store_key(source, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 32u);
  auto kept = secrets.peek("store-key");
  ASSERT_TRUE(kept);
  // The store key is raw bytes, so it is kept as Binary; provider keys are kept as Text.
  EXPECT_EQ(kept->second, SecretForm::Binary);
  auto again = load_store_key(secrets);
  ASSERT_TRUE(again && again->has_value());
  // The key handed out must be the one kept, or a store made with it could not be opened once the
  // key is read back.
  EXPECT_TRUE(**again == *made);
  // Once kept, may-create plays no part.
  auto reused = get_or_make_store_key(source, true);
  ASSERT_TRUE(reused);
  EXPECT_TRUE(*reused == *made);
}

TEST(StoreKey, WrongLengthIsReportedAndNeverReplaced) {
  MemorySecretStore secrets;
  CredentialStoreKey source(secrets);
  // Half of kStoreKeyBytes, so the entry exists but cannot be a store key.
  const Bytes short_key(16, 7);
  ASSERT_TRUE(secrets.set("store-key", short_key, SecretForm::Binary));
  EXPECT_EQ(load_store_key(secrets).error(), "the store key in the OS key store is 16 bytes, not 32");
  // Creating is allowed here and still does not happen: only an absent entry leads to a new key,
  // while a damaged one is an error.
  EXPECT_EQ(get_or_make_store_key(source, true).error(),
            "the store key in the OS key store is 16 bytes, not 32");
  EXPECT_EQ(secrets.peek("store-key")->first, short_key);
}

TEST(StoreKey, ProviderKeys) {
  MemorySecretStore secrets;
  ASSERT_TRUE(remove_provider_key(secrets, "p1"));  // none there: done
  auto none = load_provider_key(secrets, "p1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(save_provider_key(secrets, "p1", "sk-secret"));
  auto kept = secrets.peek("provider-p1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->second, SecretForm::Text);
  auto loaded = load_provider_key(secrets, "p1");
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->reveal(), "sk-secret");
  ASSERT_TRUE(remove_provider_key(secrets, "p1"));
  // The second removal finds no entry and must succeed like the first.
  ASSERT_TRUE(remove_provider_key(secrets, "p1"));
  EXPECT_EQ(secrets.size(), 0u);
}

// Each secret the tools name once, by name; one not kept is left out.
TEST(StoreKey, ToolSecretsAreReadByTheirNames) {
  MemorySecretStore secrets;
  const std::string_view token = "ghp-made-up";
  // Planted under the full entry name and not through save_tool_secret, so the prefix that
  // load_tool_secrets puts before each name is checked as well.
  ASSERT_TRUE(secrets.set("tool-secret-GH_TOKEN",
                          BytesView(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()),
                          SecretForm::Text));
  core::agent::AgentSetup setup;
  // GH_TOKEN is named by both tools and NOT_KEPT by one, so three mentions come down to one loaded
  // entry.
  setup.tools = {{.name = "a", .command = "/bin/a", .allowed = {"x"}, .secrets = {"GH_TOKEN", "NOT_KEPT"}},
                 {.name = "b", .command = "/bin/b", .allowed = {"x"}, .secrets = {"GH_TOKEN"}}};
  auto loaded = load_tool_secrets(secrets, setup);
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_EQ(loaded->size(), 1u);
  EXPECT_EQ(loaded->at("GH_TOKEN").reveal(), "ghp-made-up");
}

TEST(StoreKey, FailureTexts) {
  using Op = std::function<std::string(MemorySecretStore&)>;
  // Generic because the operations return different value types; error() is read only when there
  // is no value.
  auto text_of = [](const auto& result) { return result ? std::string("ok") : result.error(); };
  const Op load = [&](MemorySecretStore& s) { return text_of(load_store_key(s)); };
  const Op save = [&](MemorySecretStore& s) { return text_of(save_store_key(s, crypto::SecretBytes(32))); };
  // Creating is allowed, so a failure here comes from the store and not from kStoreKeyMissing.
  const Op make = [&](MemorySecretStore& s) {
    CredentialStoreKey source(s);
    return text_of(get_or_make_store_key(source, true));
  };
  const Op load_p = [&](MemorySecretStore& s) { return text_of(load_provider_key(s, "p1")); };
  const Op save_p = [&](MemorySecretStore& s) { return text_of(save_provider_key(s, "p1", "k")); };
  const Op remove_p = [&](MemorySecretStore& s) { return text_of(remove_provider_key(s, "p1")); };
  struct Row {
    const char* name;
    bool unavailable;  // else the operation itself fails
    Op op;
    std::string text;
  };
  const Row rows[] = {
      {"load, no bus", true, load, kOpenForKey},
      {"load, read fails", false, load, "the store key could not be read from the OS key store: no bus"},
      // Unlike reading, the saving text carries no sentence about Linux.
      {"save, no bus", true, save, "the OS key store could not be opened for the store key: no bus"},
      {"save fails", false, save, "the store key could not be saved in the OS key store: no bus"},
      {"make, no bus", true, make, kOpenForKey},
      {"provider load, no bus", true, load_p,
       "the OS key store could not be opened for this provider's key: no bus"},
      {"provider load fails", false, load_p,
       "this provider's key could not be read from the OS key store: no bus"},
      {"provider save, no bus", true, save_p,
       "the OS key store could not be opened for this provider's key: no bus"},
      {"provider save fails", false, save_p,
       "this provider's key could not be saved in the OS key store: no bus"},
      {"provider remove, no bus", true, remove_p,
       "the OS key store could not be opened for this provider's key: no bus"},
      {"provider remove fails", false, remove_p,
       "this provider's key could not be removed from the OS key store: no bus"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MemorySecretStore secrets;
    // Both kinds carry the same detail, "no bus", so only the kind of error can account for the
    // different wording of two rows.
    const auto error =
        row.unavailable ? SecretStoreError::unavailable("no bus") : SecretStoreError::failed("no bus");
    // All three operations fail at once, so the first one an Op reaches decides its text. For
    // "make, no bus" that is the read, which is why the row expects the loading text with its
    // sentence about Linux.
    secrets.fail_get(error);
    secrets.fail_set(error);
    secrets.fail_remove(error);
    EXPECT_EQ(row.op(secrets), row.text);
  }
}

// A locked keyring is never "no key": no new key is made over the kept one,
// and the text says to unlock it. Provider keys keep their read-failure text.
TEST(StoreKey, LockedKeyringIsNeverNone) {
  MemorySecretStore secrets;
  ASSERT_TRUE(secrets.set("store-key", Bytes(32, 1), SecretForm::Binary));
  secrets.fail_get(SecretStoreError::locked("the collection is locked"));
  CredentialStoreKey source(secrets);
  EXPECT_EQ(load_store_key(secrets).error(), kStoreKeyLocked);
  // Taking the lock for an absent key would save a new one over the 32 kept bytes, and stores made
  // with the old key could no longer be opened.
  EXPECT_EQ(get_or_make_store_key(source, true).error(), kStoreKeyLocked);
  EXPECT_EQ(secrets.peek("store-key")->first, Bytes(32, 1));
  // Nothing is kept for p1, yet the answer is an error and not none, because the read itself
  // failed.
  EXPECT_EQ(load_provider_key(secrets, "p1").error(),
            "this provider's key could not be read from the OS key store: the collection is locked");
}

// A keyring without a default collection is told as such, not as the
// Secret Service's bare "Object does not exist".
TEST(StoreKey, NoDefaultKeyringIsToldAsSuch) {
  MemorySecretStore secrets;
  // Only saving fails: the read finds no key, so get_or_make_store_key goes on to save a new one
  // and meets this error.
  secrets.fail_set(SecretStoreError::no_keyring("Object does not exist at path /collection/login"));
  CredentialStoreKey source(secrets);
  EXPECT_EQ(get_or_make_store_key(source, true).error(), kStoreKeyNoKeyring);
  EXPECT_EQ(secrets.size(), 0u);
}

// A keyring whose daemon went away while it was asked is told as such for
// the store key, read or saved, so that the person knows to start it again.
TEST(StoreKey, AKeyringGoneIsToldAsSuch) {
  MemorySecretStore secrets;
  secrets.fail_get(SecretStoreError::gone("the desktop's keyring went away"));
  secrets.fail_set(SecretStoreError::gone("the desktop's keyring went away"));
  CredentialStoreKey source(secrets);
  EXPECT_EQ(load_store_key(secrets).error(), kStoreKeyGone);
  EXPECT_EQ(save_store_key(secrets, crypto::SecretBytes(32)).error(), kStoreKeyGone);
  // Clears the read failure so that the last call gets past its read, finds no key and fails on
  // saving. Otherwise the read would give the same text and the save path would go untested.
  secrets.fail_get(std::nullopt);
  EXPECT_EQ(get_or_make_store_key(source, true).error(), kStoreKeyGone);
}

// A new key that cannot be saved is dropped: no store may be made with it.
TEST(StoreKey, NewKeyNotSavedIsNotGiven) {
  MemorySecretStore secrets;
  // The kind is failed although the detail speaks of a lock. The wording follows the kind, so the
  // general saving text is expected and not kStoreKeyLocked.
  secrets.fail_set(SecretStoreError::failed("the collection is locked"));
  CredentialStoreKey source(secrets);
  auto made = get_or_make_store_key(source, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "the store key could not be saved in the OS key store: the collection is locked");
  EXPECT_EQ(secrets.size(), 0u);
}

}  // namespace
}  // namespace nolvane::app
