/*
 * Runs upkeep passes by hand for an agent whose sign-in always fails, and checks what they leave
 * in the shared core state: the back-off count, the kept error, the client map and the claim sets.
 * SetUp places one client in agent_clients and collects reported texts through the report hook.
 * The tests then move a manual clock between passes, so back-off waits take no real time. The last
 * test also has a deletion wait for a claim that nobody releases, and ends that wait by stopping
 * the pools.
 */
#include "app/agents/upkeep.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "app/report_hook.h"
#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"

namespace nolvane::app::agents {
namespace {

// The same id stands in the identity that SetUp opens the store with, so change both together.
constexpr std::string_view kKept = "0f0f0f0f0f0f";

// An agent whose relay does not listen, on a clock the test moves.
class AgentUpkeep : public ::testing::Test {
 protected:
  void SetUp() override {
    hook::set_report_error([this](std::string_view text) {
      std::lock_guard guard(mutex_);
      reports_.emplace_back(text);
    });
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "agent", std::string(32, 'a') + "/agent.0f0f0f0f0f0f.desk");
    core::net::ClientOptions options;
    options.clock = &clock_;
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", options);
    ASSERT_TRUE(client);
    lock_app_state(core())->agent_clients.emplace(std::string(kKept), std::move(*client));
  }
  // The hook captures this fixture, so it must be gone before the fixture is.
  void TearDown() override { hook::set_report_error({}); }
  SharedCore& core() { return *shell_.state->core(); }
  // Indexing creates an entry for an agent that has none, so an agent never tried reads as 0
  // failures.
  std::uint32_t failures() { return lock_app_state(core())->agent_backoff[std::string(kKept)].failures; }
  std::size_t reports() {
    std::lock_guard guard(mutex_);
    return reports_.size();
  }

  // Declared before shell_, which takes its address, so the clock is also destroyed after the
  // shell.
  ManualClock clock_{1'000'000};
  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_{{}, AppStateOptions{.clock = &clock_}};
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

TEST_F(AgentUpkeep, ConnectFailuresBackOffAndAreReportedOncePerSeries) {
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 1u);
  ASSERT_EQ(reports(), 1u);
  EXPECT_TRUE(reports_[0].starts_with("an agent could not sign in: ")) << reports_[0];
  {
    CoreLock lock = lock_app_state(core());
    EXPECT_TRUE(lock->agent_clients.contains(std::string(kKept))) << "the client is back in the map";
    EXPECT_TRUE(lock->agents_in_upkeep.empty());
    EXPECT_EQ(lock->agent_errors[std::string(kKept)], reports_[0]);
  }
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 1u) << "not due before 1 s";
  clock_.advance(std::chrono::milliseconds(1300));
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 2u);
  // Only 1300 ms have passed since the second failure, so the count stays at 2. The next step
  // makes it 2300 ms, past the 2 s wait, and the third attempt fails.
  clock_.advance(std::chrono::milliseconds(1300));
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 2u) << "the second wait is 2 s";
  clock_.advance(std::chrono::milliseconds(1000));
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 3u);
  EXPECT_EQ(reports(), 1u);
}

TEST_F(AgentUpkeep, AnAgentItsDeletionClaimsIsLeftAloneUntilTheClaimGoes) {
  // The deletion holds the claim with its client still in the map.
  lock_app_state(core())->agents_in_use.insert(std::string(kKept));
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 0u) << "no sign-in was tried";
  {
    CoreLock lock = lock_app_state(core());
    EXPECT_TRUE(lock->agent_clients.contains(std::string(kKept)));
    EXPECT_TRUE(lock->agents_in_upkeep.empty());
    lock->agents_in_use.clear();  // the deletion failed
  }
  upkeep_agent_sessions(*shell_.handle);
  EXPECT_EQ(failures(), 1u) << "the next round signs it in";
}

TEST_F(AgentUpkeep, AFaultPutsTheClientBackAndADeletionWaitingForItEndsOnQuit) {
  // The failed sign-in calls this hook, so the exception starts in the middle of a pass, while the
  // client is out of the map.
  hook::set_report_error([](std::string_view) { throw std::runtime_error("a broken hook"); });
  EXPECT_THROW(upkeep_agent_sessions(*shell_.handle), std::runtime_error);
  {
    CoreLock lock = lock_app_state(core());
    EXPECT_TRUE(lock->agents_in_upkeep.empty());
    EXPECT_TRUE(lock->agent_clients.contains(std::string(kKept)));
  }

  // A client that never comes home: quitting ends the deletion's wait.
  lock_app_state(core())->agents_in_upkeep.insert(std::string(kKept));
  auto deleting = std::async(std::launch::async, [&] {
    return shell_.call("delete_agent", testing::object_of({{"id", std::string(kKept)}}));
  });
  // Gives the deletion time to reach its wait before the pools are stopped.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(shell_.pools.stop_within(std::chrono::seconds(5)));
  std::optional<CommandResult> answer = deleting.get();
  // The outer optional says that an answer came at all, the inner result that it is an error.
  ASSERT_TRUE(answer);
  ASSERT_FALSE(*answer);
  EXPECT_EQ(answer->error(), kQuitting);
}

}  // namespace
}  // namespace nolvane::app::agents
