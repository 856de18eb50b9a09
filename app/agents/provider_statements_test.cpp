/*
 * Drives state_agent_providers through a shell harness with a hook that collects reported errors.
 * One agent id stays due while the connection and backup flags make the pass stop early, so no
 * agent record or room is needed.
 */
#include "app/agents/provider_statements.h"

#include <gtest/gtest.h>

#include "app/report_hook.h"
#include "app/support/guards.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app::agents {
namespace {

TEST(StateAgentProviders, NothingOfflineOrWithNothingDueAndABusyStoreReportedOnce) {
  testing::ShellHarness shell;
  std::vector<std::string> reported;
  hook::set_report_error([&](std::string_view text) { reported.emplace_back(text); });
  SharedCore& core = *shell.state->core();
  {
    CoreLock state = lock_app_state(core);
    // With this flag set the store is refused, which gives the pass a failure that repeats with
    // the same text.
    state->backup_running = true;
    state->connection_up = false;
    state->agents_to_announce.insert("0a0a0a0a0a0a");
  }
  state_agent_providers(*shell.handle);
  EXPECT_TRUE(reported.empty()) << "the connection is down";

  // The temporary lock ends with this statement, before the pass takes the lock itself.
  lock_app_state(core)->connection_up = true;
  state_agent_providers(*shell.handle);
  state_agent_providers(*shell.handle);
  EXPECT_EQ(reported, std::vector<std::string>{std::string(commands::kBackupRunning)});
  EXPECT_EQ(lock_app_state(core)->agents_to_announce.size(), 1u) << "a failed pass keeps what is due";

  {
    CoreLock state = lock_app_state(core);
    state->agents_to_announce.clear();
  }
  state_agent_providers(*shell.handle);
  EXPECT_EQ(reported.size(), 1u) << "nothing due touches nothing";
  EXPECT_EQ(lock_app_state(core)->reported_provider_error, std::string(commands::kBackupRunning));
  // The hook holds a reference to the local vector, so it is replaced before that goes away.
  hook::set_report_error({});
}

}  // namespace
}  // namespace nolvane::app::agents
