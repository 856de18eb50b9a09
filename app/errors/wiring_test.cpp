/*
 * Runs the real wiring over a profile in a temporary folder and checks that hooked reports are
 * stored, at once or after a later flush.
 */
#include "app/errors/wiring.h"

#include <gtest/gtest.h>

#include "app/report_hook.h"
#include "app/store_key.h"
#include "core/net/store_adapter.h"
#include "core/store/test_support.h"
#include "platform/secret_store.h"

namespace nolvane::app {
namespace {

// Takes the state lock itself, so call it only while the test does not hold that lock.
std::vector<std::string> stored_texts(SharedCore& core) {
  CoreLock state = lock_app_state(core);
  auto store = core::net::store_of(*state->device, "test");
  EXPECT_TRUE(store);
  std::vector<std::string> texts;
  for (const KeptError& e : read_kept_errors(**store)) texts.push_back(e.text);
  return texts;
}

// A hooked report reaches the store; one met while the lock is held waits in
// the buffer for the next free flush instead of blocking.
TEST(ErrorPathWiring, HookedReportsReachTheStoreOnceTheLockIsFree) {
  core::store::testing::TempDir dir;
  platform::MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  auto app = AppState::create(dir.path() / "profile", keys);
  KeptErrors kept;
  ErrorPath path(kept, default_clock());
  connect_error_path(*app, path, kept);

  hook::report_error("the first failure");
  // No flush is called here: with the lock free, the report alone must store the text.
  EXPECT_EQ(stored_texts(*app->core()), std::vector<std::string>{"the first failure"});
  {
    CoreLock held = lock_app_state(*app->core());
    hook::report_error("met under the lock");
    EXPECT_EQ(kept.buffered().size(), 1u);
  }
  kept.flush();
  EXPECT_TRUE(kept.buffered().empty());
  // The later report comes first in the list.
  EXPECT_EQ(stored_texts(*app->core()),
            (std::vector<std::string>{"met under the lock", "the first failure"}));

  // The hooks outlive this test while `path` does not, so they are emptied before it goes.
  hook::set_report_error({});
  hook::set_readable_error_text({});
}

}  // namespace
}  // namespace nolvane::app
