// The store key and provider keys in a real Secret Service (GNOME Keyring),
// a locked keyring unlocked through its prompt (gcr's mock prompter stands in
// for the desktop's), and start-up with no session bus. Run by run.sh, which
// provides each stage's environment; run any other way, it fails rather than
// pass empty.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/state.h"
#include "app/store_key.h"
#include "platform/linux/secret_service.h"
#include "tests/keyring/locking.h"

// gcr's prompter double (libgcr-base-3); its header ships only with the
// development package, which nothing else here needs.
extern "C" {
const char* gcr_mock_prompter_start(void);
void gcr_mock_prompter_expect_password_ok(const char* password, const char* first_property_name, ...);
void gcr_mock_prompter_expect_password_cancel(void);
int gcr_mock_prompter_is_expecting(void);
}

namespace nolvane {
namespace {

namespace fs = std::filesystem;
using app::CredentialStoreKey;
using platform::secret_service;

std::string stage() {
  const char* value = std::getenv("NOLVANE_KEYRING_STAGE");
  return value == nullptr ? std::string() : std::string(value);
}

constexpr const char* kKeyringPassword = "keyring test password";

using nolvane::testing::lock_default_collection;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each case starts from a keyring without our entries.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(stage(), "daemon");
    ASSERT_TRUE(secret_service().remove("store-key"));
  }
};

TEST_F(Keyring, EmptyGivesNone) {
  auto none = app::load_store_key(secret_service());
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());
}

TEST_F(Keyring, MayCreateMakesAKeyThatReadsBack) {
  CredentialStoreKey keys(secret_service());
  EXPECT_EQ(app::get_or_make_store_key(keys, false).error(), app::kStoreKeyMissing);
  auto made = app::get_or_make_store_key(keys, true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->size(), 32u);
  auto again = app::load_store_key(secret_service());
  ASSERT_TRUE(again && again->has_value());
  EXPECT_TRUE(**again == *made);
}

TEST_F(Keyring, ShortKeyIsReportedAndKept) {
  const Bytes short_key(16, 0x5a);
  ASSERT_TRUE(secret_service().set("store-key", short_key, platform::SecretForm::Binary));
  CredentialStoreKey keys(secret_service());
  EXPECT_EQ(app::load_store_key(secret_service()).error(),
            "the store key in the OS key store is 16 bytes, not 32");
  EXPECT_EQ(app::get_or_make_store_key(keys, true).error(),
            "the store key in the OS key store is 16 bytes, not 32");
  auto kept = secret_service().get("store-key");
  ASSERT_TRUE(kept && kept->has_value());
  EXPECT_EQ((*kept)->reveal(), short_key);
}

TEST_F(Keyring, ProviderKeySavedReadRemovedTwice) {
  ASSERT_TRUE(app::save_provider_key(secret_service(), "p1", "sk-one"));
  ASSERT_TRUE(app::save_provider_key(secret_service(), "p1", "sk-two"));  // replaces
  auto loaded = app::load_provider_key(secret_service(), "p1");
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "none" : loaded.error());
  EXPECT_EQ((*loaded)->reveal(), "sk-two");
  auto other = app::load_provider_key(secret_service(), "p2");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_value());
  ASSERT_TRUE(app::remove_provider_key(secret_service(), "p1"));
  ASSERT_TRUE(app::remove_provider_key(secret_service(), "p1"));
  auto gone = app::load_provider_key(secret_service(), "p1");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
}

// Last: the keyring cannot be unlocked again without a prompt. A key in a
// locked collection is never none (which would make a new key over a store
// that exists), and with no display no prompt is tried.
TEST_F(Keyring, LockedCollectionWithoutADisplayIsNeverNone) {
  CredentialStoreKey keys(secret_service());
  ASSERT_TRUE(app::get_or_make_store_key(keys, true));
  ASSERT_EQ(std::getenv("DISPLAY"), nullptr);
  lock_default_collection();
  EXPECT_EQ(app::load_store_key(secret_service()).error(), app::kStoreKeyLocked);
  EXPECT_EQ(app::get_or_make_store_key(keys, true).error(), app::kStoreKeyLocked);
}

// Its own bus and daemon, which hands its prompts to gcr's mock prompter in
// this process; a display is named so that unlocking is asked for.
class LockedKeyring : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(stage(), "prompt");
    ASSERT_NE(std::getenv("DISPLAY"), nullptr);
    const char* prompter = gcr_mock_prompter_start();
    ASSERT_NE(prompter, nullptr);
    ::setenv("GNOME_KEYRING_TEST_PROMPTER", prompter, 1);
    const std::string start = std::string("printf '%s' '") + kKeyringPassword +
                              "' | gnome-keyring-daemon --unlock --components=secrets >/dev/null";
    ASSERT_EQ(std::system(start.c_str()), 0);
  }
};

// Start-up and the commands' own retries never prompt: the store stays closed
// with the unlock text while the stand-in's expectation waits unanswered. The
// person's first try shows the one prompt; refused, nothing changes and no
// retry prompts again; the next try, accepted, opens the store with the kept key.
TEST_F(LockedKeyring, OnePromptPerTryAndNoneAtStartUp) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "prompt-profile";
  CredentialStoreKey keys(secret_service());
  {
    auto first = app::AppState::create(profile, keys);
    ASSERT_TRUE(app::lock_app_state(*first->core())->device.has_value());
  }
  const std::string store_before = file_bytes(profile / "store.db");
  ASSERT_FALSE(store_before.empty());
  lock_default_collection();
  auto closed = [](app::AppState& app) {
    app::CoreLock core = app::lock_app_state(*app.core());
    EXPECT_FALSE(core->device.has_value());
    EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyLocked));
  };

  gcr_mock_prompter_expect_password_cancel();
  auto app = app::AppState::create(profile, keys);
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // no prompt at start-up
  closed(*app);
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());
  EXPECT_EQ(file_bytes(profile / "store.db"), store_before);

  EXPECT_FALSE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());  // the one prompt, refused
  closed(*app);

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_FALSE(app::reopen_if_unlocked(*app));
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // a refusal stands
  closed(*app);

  EXPECT_TRUE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  app::CoreLock core = app::lock_app_state(*app->core());
  EXPECT_TRUE(core->device.has_value());
  EXPECT_FALSE(core->store_closed_reason.has_value());
}

// A first start never waits on the window's thread for the prompt that
// saving its new key needs: the main loop stays free to quit (SIGTERM
// included), the store stays closed with the unlock text, and the person's
// try shows the prompt and saves the key.
TEST_F(LockedKeyring, AFirstStartSavesItsKeyOnlyOnThePersonsTry) {
  const fs::path profile = fs::path(std::getenv("HOME")) / "data" / "first-start-profile";
  CredentialStoreKey keys(secret_service());
  // The suite's first case leaves the keyring unlocked with its key in it.
  ASSERT_TRUE(secret_service().remove("store-key"));
  ASSERT_EQ(nolvane::testing::keyring_items("store-key"), 0);
  lock_default_collection();
  gcr_mock_prompter_expect_password_cancel();
  auto app = app::AppState::create(profile, keys);
  EXPECT_TRUE(gcr_mock_prompter_is_expecting());  // no prompt at start-up
  {
    app::CoreLock core = app::lock_app_state(*app->core());
    EXPECT_FALSE(core->device.has_value());
    EXPECT_EQ(core->store_closed_reason, std::string(app::kStoreKeyLocked));
  }
  EXPECT_FALSE(fs::exists(profile / "store.db"));
  EXPECT_FALSE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());  // the person's prompt, refused

  gcr_mock_prompter_expect_password_ok(kKeyringPassword, nullptr);
  EXPECT_TRUE(app::reopen_after_unlock(*app));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  EXPECT_TRUE(fs::exists(profile / "store.db"));
  EXPECT_EQ(nolvane::testing::keyring_items("store-key"), 1);
}

// Without a session bus the store stays closed with the open-failure text,
// and start-up goes on.
TEST(NoSessionBus, AppStateKeepsTheStoreClosed) {
  ASSERT_EQ(stage(), "no-bus");
  ASSERT_EQ(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  const fs::path profile = fs::path(home) / "data" / "nolvane";
  CredentialStoreKey keys(secret_service());
  auto state = app::AppState::create(profile, keys);
  app::CoreLock core = app::lock_app_state(*state->core());
  EXPECT_FALSE(core->device.has_value());
  ASSERT_TRUE(core->store_closed_reason.has_value());
  const std::string& reason = *core->store_closed_reason;
  EXPECT_TRUE(reason.starts_with("the OS key store could not be opened for the store key: ")) << reason;
  EXPECT_TRUE(
      reason.ends_with(". On Linux this needs an unlocked Secret Service (GNOME Keyring or KWallet); "
                       "nolvane never keeps the key in a file."))
      << reason;
  EXPECT_FALSE(fs::exists(profile / "store.db"));
  // The failure is kept for the process: a second try gives the same text.
  EXPECT_EQ(app::load_store_key(secret_service()).error(), reason);
}

}  // namespace
}  // namespace nolvane

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string which = nolvane::stage();
  if (which != "daemon" && which != "prompt" && which != "no-bus") {
    std::fprintf(stderr, "keyring_e2e runs only under tests/keyring/run.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
