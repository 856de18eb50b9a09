/*
 * Runs AppState::create against a temporary profile folder and an in-memory secret store, then
 * checks under the state lock whether the device is open or which reason keeps it closed.
 * Settings, store files and secrets are put in place before create, which acts on them. A failure
 * set with fail_get or fail_set lasts until std::nullopt clears it, which is how a test plays an
 * unlock. The later tests cover the fair lock under the state and the lending of the device to a
 * long job. A test must release its CoreLock before a call that waits for the same state on the
 * same thread.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/support/guards.h"
#include "app/support/lending.h"
#include "app/test_support.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::store::testing::TempDir;
using platform::MemorySecretStore;
using platform::SecretForm;

// An agent's store file is this id plus ".db", and the opened client is found in agent_clients
// under the id alone.
constexpr const char* kAgent = "0123456789ab";

// The folders come first because an ofstream does not create them. The stream is a temporary, so
// the text is flushed and the file closed when the statement ends, before create reads it.
void write_text(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The opened store is a temporary, gone by the end of the statement, so that AppState can open the
// same file later. A failed ASSERT_TRUE leaves only this helper; the calling test goes on.
void make_store(const fs::path& path, BytesView key) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(core::store::Store::open(path, key, false));
}

// With no settings, key or store, and not even the profile folder, create makes a key and a store
// and falls back on the default address.
TEST(AppStateCreate, FirstStart) {
  TempDir dir;
  MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(dir.path() / "profile", keys);
  CoreLock state = lock_app_state(*app->core());
  EXPECT_TRUE(state->device.has_value());
  EXPECT_FALSE(state->store_closed_reason.has_value());
  EXPECT_EQ(state->server, default_relay_address());
  EXPECT_EQ(state->server, "http://127.0.0.1:8787");
  EXPECT_TRUE(state->agent_clients.empty() && state->agent_errors.empty());
  EXPECT_EQ(secrets.peek("store-key")->first.size(), 32u);
  EXPECT_TRUE(fs::exists(dir.path() / "profile" / "store.db"));
}

// Three spaces count as an empty address. The default address is still shown, but the device stays
// closed instead of quietly talking to a server the settings did not name.
TEST(AppStateCreate, BlankServerKeepsTheStoreClosed) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  write_text(profile / "app.json", R"({"server": "   "})");
  MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  CoreLock state = lock_app_state(*app->core());
  EXPECT_FALSE(state->device.has_value());
  EXPECT_EQ(state->store_closed_reason,
            "the app's settings file " + (profile / "app.json").string() + " holds an empty server address");
  EXPECT_EQ(state->server, default_relay_address());
  EXPECT_FALSE(fs::exists(profile / "store.db"));  // not even tried
  // A first start saves a new key, so an empty secret store shows that create stopped before the
  // key step.
  EXPECT_EQ(secrets.size(), 0u);
}

// An existing store needs the key it was made with, so a missing key is reported and not replaced
// by a new one. The agent's store is neither opened nor listed as an error.
TEST(AppStateCreate, StoreWithoutKeyLeavesAgentsClosed) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const Bytes key = core::store::testing::test_key();
  make_store(profile / "store.db", key);
  make_store(profile / "agents" / (std::string(kAgent) + ".db"), key);
  MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  CoreLock state = lock_app_state(*app->core());
  EXPECT_FALSE(state->device.has_value());
  EXPECT_EQ(state->store_closed_reason, std::string(kStoreKeyMissing));
  EXPECT_TRUE(state->agent_clients.empty() && state->agent_errors.empty());
}

// The spaces around the address are trimmed before it reaches the state and the device. One key
// serves both the agent's existing store and the device store made here.
TEST(AppStateCreate, ServerFromTheSettingsAndAgentsOpened) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const Bytes key = core::store::testing::test_key();
  write_text(profile / "app.json", R"({"server": " http://localhost:4000 "})");
  make_store(profile / "agents" / (std::string(kAgent) + ".db"), key);
  MemorySecretStore secrets;
  ASSERT_TRUE(secrets.set("store-key", key, SecretForm::Binary));
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  CoreLock state = lock_app_state(*app->core());
  // ASSERT and not EXPECT, because the device is dereferenced below.
  ASSERT_TRUE(state->device.has_value());
  EXPECT_EQ(state->server, "http://localhost:4000");
  EXPECT_EQ(state->device->server(), "http://localhost:4000");
  ASSERT_EQ(state->agent_clients.size(), 1u);
  EXPECT_EQ(state->agent_clients.begin()->first, kAgent);
}

// A key in a locked keyring is never taken for none: no store or key is
// made over it, a later try while it stays locked changes nothing, and once
// it is unlocked the store and the agents open.
TEST(AppStateCreate, LockedKeyringKeepsTheStoreClosedUntilUnlocked) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  const Bytes key = core::store::testing::test_key();
  make_store(profile / "agents" / (std::string(kAgent) + ".db"), key);
  MemorySecretStore secrets;
  ASSERT_TRUE(secrets.set("store-key", key, SecretForm::Binary));
  secrets.fail_get(platform::SecretStoreError::locked("the collection is locked"));
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  // Locks inside its own scope, so the state is free again before the next reopen_after_unlock,
  // which waits for it.
  auto closed = [&] {
    CoreLock state = lock_app_state(*app->core());
    EXPECT_FALSE(state->device.has_value());
    EXPECT_EQ(state->store_closed_reason, std::string(kStoreKeyLocked));
    EXPECT_TRUE(state->agent_clients.empty());
    EXPECT_FALSE(fs::exists(profile / "store.db"));
    // peek still answers while fail_get makes reads fail, so the kept key can be compared in the
    // locked phase.
    EXPECT_EQ(secrets.peek("store-key")->first, key);
  };
  closed();
  EXPECT_FALSE(reopen_after_unlock(*app));  // the prompt refused
  closed();

  secrets.fail_get(std::nullopt);  // unlocked through the prompt
  EXPECT_TRUE(reopen_after_unlock(*app));
  CoreLock state = lock_app_state(*app->core());
  EXPECT_TRUE(state->device.has_value());
  EXPECT_FALSE(state->store_closed_reason.has_value());
  EXPECT_EQ(state->agent_clients.size(), 1u);
  // reopen_after_unlock waits for the state lock; called while this thread still holds it, it
  // would never return.
  state.unlock();
  EXPECT_FALSE(reopen_after_unlock(*app));  // open already: nothing to do
}

// The person's "Try again" while a command holds the state waits its turn and
// opens the store; the quiet try before every command goes on at once.
TEST(AppStateCreate, TryAgainWaitsForTheStateWhereTheQuietTryDoesNot) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  MemorySecretStore secrets;
  ASSERT_TRUE(secrets.set("store-key", core::store::testing::test_key(), SecretForm::Binary));
  secrets.fail_get(platform::SecretStoreError::locked("the collection is locked"));
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  // Cleared before either try, so the key is readable from here on and only the held lock can stop
  // the store from opening.
  secrets.fail_get(std::nullopt);  // the prompt will be accepted

  CoreLock held = lock_app_state(*app->core());
  // Runs on the thread that holds the lock, so a version that waited would hang here instead of
  // returning false.
  EXPECT_FALSE(reopen_if_unlocked(*app));
  auto clicked = std::async(std::launch::async, [&] { return reopen_after_unlock(*app); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // queued() counts the holder too: 1 for this thread plus 1 for the click makes 2. The loop also
  // ends after ten seconds or once the click has returned, so a click that never queues cannot
  // hang it. The 1 ms wait_for doubles as the pause between looks.
  while (app->core()->mutex.queued() < 2 && std::chrono::steady_clock::now() < deadline &&
         clicked.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
  }
  EXPECT_FALSE(held->device.has_value());
  held.unlock();
  EXPECT_TRUE(clicked.get()) << "the click was lost while the state was held";
  EXPECT_TRUE(lock_app_state(*app->core())->device.has_value());
}

// A first start on a desktop whose keyring has no default collection (its
// prompt for a new one cancelled): the text says so, the quiet tries never
// ask again, and the person's "Try again" saves the new key and opens the store.
TEST(AppStateCreate, NoDefaultKeyringIsToldAndTriedAgain) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  MemorySecretStore secrets;
  // Only saving fails. Reading answers that there is no key, a new one is made, and the failed
  // save then ends the start before a store file exists.
  secrets.fail_set(platform::SecretStoreError::no_keyring(
      "Object does not exist at path \u201c/org/freedesktop/secrets/collection/login\u201d"));
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  auto closed = [&] {
    CoreLock state = lock_app_state(*app->core());
    EXPECT_FALSE(state->device.has_value());
    EXPECT_EQ(state->store_closed_reason, std::string(kStoreKeyNoKeyring));
    // A missing default keyring counts here as well, not just a locked one.
    EXPECT_TRUE(closed_by_locked_keyring(*state));
    EXPECT_FALSE(fs::exists(profile / "store.db"));
    EXPECT_EQ(secrets.size(), 0u);
  };
  closed();
  EXPECT_FALSE(reopen_after_unlock(*app));  // cancelled again
  closed();
  secrets.fail_set(std::nullopt);  // the person made a keyring
  // Saving would work by now, so false shows that the quiet try leaves this reason alone, not that
  // it tried and failed.
  EXPECT_FALSE(reopen_if_unlocked(*app));
  closed();
  EXPECT_TRUE(reopen_after_unlock(*app));
  CoreLock state = lock_app_state(*app->core());
  EXPECT_TRUE(state->device.has_value());
  EXPECT_FALSE(state->store_closed_reason.has_value());
  EXPECT_EQ(secrets.peek("store-key")->first.size(), kStoreKeyBytes);
}

// Only a locked keyring is retried: other reasons stand until the person acts.
TEST(AppStateCreate, OtherClosedReasonsAreNotRetried) {
  TempDir dir;
  const fs::path profile = dir.path() / "profile";
  make_store(profile / "store.db", core::store::testing::test_key());
  MemorySecretStore secrets;
  secrets.fail_get(platform::SecretStoreError::failed("no reply"));
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(profile, keys);
  // The key store answers again, so the refusal below comes from the kept reason and not from a
  // new failure.
  secrets.fail_get(std::nullopt);
  EXPECT_FALSE(reopen_after_unlock(*app));
  CoreLock state = lock_app_state(*app->core());
  EXPECT_FALSE(state->device.has_value());
  EXPECT_EQ(state->store_closed_reason, "the store key could not be read from the OS key store: no reply");
}

// The counters and flags are atomics read without a lock, while the window part is read under
// window_mutex. The state lock is not needed for either.
TEST(AppStateCreate, FreshWindowSide) {
  TempDir dir;
  MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(dir.path(), keys);
  EXPECT_EQ(app->profile(), dir.path());
  EXPECT_EQ(app->unread.load(), 0u);
  EXPECT_TRUE(app->notifications_work.load());
  EXPECT_FALSE(app->tray_notice_shown.load());
  EXPECT_FALSE(app->notify_setting_reported.load());
  std::lock_guard window(app->window_mutex);
  EXPECT_TRUE(app->window.window_focused);
  EXPECT_FALSE(app->window.room_in_view.has_value());
  EXPECT_TRUE(app->window.pending.empty());
  // 64 * 1024 * 1024 = 67,108,864.
  EXPECT_EQ(PictureCache::kLimit, 67'108'864u);
  EXPECT_EQ(app->window.pictures.held, 0u);
}

// Waiters are served in the order they asked, and try_lock never jumps the queue.
TEST(FairMutex, FirstComeFirstServed) {
  FairMutex mutex;
  mutex.lock();
  std::vector<int> order;
  std::vector<std::thread> waiters;
  // The next thread starts only once the last one is in line: queued() must reach 2 for i = 0
  // (holder plus one waiter) and 6 for i = 4. Without that wait the threads could queue in any
  // order and the expected list would mean nothing.
  for (int i = 0; i < 5; ++i) {
    waiters.emplace_back([&, i] {
      mutex.lock();
      // The vector needs no lock of its own: it is written under the mutex and read after the
      // joins.
      order.push_back(i);
      mutex.unlock();
    });
    while (mutex.queued() != static_cast<std::uint64_t>(i + 2)) std::this_thread::yield();
  }
  EXPECT_FALSE(mutex.try_lock());
  mutex.unlock();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  // Succeeds only with an empty queue, so the refused try_lock above left no place in line behind
  // it.
  EXPECT_TRUE(mutex.try_lock());
  mutex.unlock();
}

// The kept-error flush only tries the state lock: it never waits behind a
// holder or jumps ahead of a waiter.
TEST(StateLock, TryOnlyWhenFree) {
  SharedCore core;
  {
    CoreLock held = lock_app_state(core);
    EXPECT_FALSE(try_lock_app_state(core).has_value());
  }
  auto tried = try_lock_app_state(core);
  ASSERT_TRUE(tried.has_value());
  (*tried)->busy = true;
  // Destroys the lock along with the optional; otherwise the lock_app_state below would wait for
  // this same thread.
  tried.reset();
  EXPECT_TRUE(lock_app_state(core)->busy);
}

// Gives each test an AppState whose device is open. Members are destroyed in reverse order, so
// app_ goes before the key source, the secrets and the folder it was made with; keep the
// declarations in this order.
class Lending : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.emplace(secrets_);
    app_ = AppState::create(dir_.path(), *keys_);
    // A fatal failure in SetUp skips the test body, so the tests can count on a device to lend.
    ASSERT_TRUE(lock_app_state(*app_->core())->device.has_value());
  }

  TempDir dir_;
  MemorySecretStore secrets_;
  std::optional<CredentialStoreKey> keys_;
  std::unique_ptr<AppState> app_;
};

// While the device is out, the guards name the running job rather than call the store closed. The
// refused second job asks as LongJob::Other, yet in the backup row it gets the backup text: the
// job that holds the client decides.
TEST_F(Lending, GuardsAnswerWithTheJobsText) {
  struct Row {
    const char* name;
    LongJob job;
    std::string_view text;
  };
  const Row rows[] = {
      {"answering work", LongJob::Other, commands::kBusy},
      {"backup", LongJob::Backup, commands::kBackupRunning},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The loan ends when `lent` goes out of scope at the end of each pass, which lets the second
    // row borrow the same client.
    auto lent = LentDevice::lend(app_->core(), lock_app_state(*app_->core()), row.job);
    ASSERT_TRUE(lent) << lent.error();
    {
      CoreLock state = lock_app_state(*app_->core());
      EXPECT_FALSE(state->device.has_value());
      EXPECT_EQ(commands::store_or_busy_error(*state).error(), row.text);
      // The client is out: a second job cannot take it.
      EXPECT_EQ(LentDevice::lend(app_->core(), std::move(state), LongJob::Other).error(), row.text);
    }
    EXPECT_EQ(lent->client().server(), default_relay_address());
  }
  CoreLock state = lock_app_state(*app_->core());
  EXPECT_TRUE(state->device.has_value());
  EXPECT_FALSE(state->busy || state->backup_running);
}

// A job that throws still gives the client back and clears its flag, so a
// command waiting for it returns.
TEST_F(Lending, JobThatThrowsGivesTheClientBack) {
  // These flags fix the order of the threads: the client is out before the waiter starts, and the
  // job throws only after the waiter has been seen waiting.
  std::atomic<bool> lent{false};
  std::atomic<bool> waiter_started{false};
  std::atomic<bool> may_fail{false};
  std::thread job([&] {
    try {
      // Declared inside the try block, so unwinding destroys it, and thereby returns the client,
      // before the handler is entered.
      auto device = LentDevice::lend(app_->core(), lock_app_state(*app_->core()), LongJob::Other);
      ASSERT_TRUE(device);
      lent = true;
      while (!may_fail) std::this_thread::yield();
      throw std::runtime_error("the job broke");
    } catch (const std::runtime_error&) {
    }
  });
  while (!lent) std::this_thread::yield();
  std::atomic<bool> waited{false};
  std::thread status([&] {
    waiter_started = true;
    CoreLock state = lock_when_idle(*app_->core(), std::chrono::milliseconds(5));
    EXPECT_TRUE(state->device.has_value());
    EXPECT_FALSE(state->busy);
    waited = true;
  });
  while (!waiter_started) std::this_thread::yield();
  // Gives a waiter that returns too early time to show itself: 30 ms is six times the 5 ms passed
  // to lock_when_idle.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(waited);  // still lent out
  may_fail = true;
  job.join();
  status.join();
  EXPECT_TRUE(waited);
  CoreLock state = lock_app_state(*app_->core());
  EXPECT_TRUE(state->device.has_value());
  EXPECT_TRUE(commands::store_or_busy_error(*state).has_value());
}

}  // namespace
}  // namespace nolvane::app
