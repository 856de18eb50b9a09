/*
 * Checks the claim's time limit, the start of the work step, the delivery of answers and the
 * taking and returning of agents' clients, against a shell harness whose shared state the tests
 * arrange by hand. SetUp puts a client over a temporary store into that state. A test then sets
 * the fields it needs under the state lock, lets the lock go, calls the function and locks again
 * to look at what was left behind. Reported errors are collected on the side, so that a silent
 * outcome can be told from one the person hears of.
 */
#include "app/answering/work.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "app/answering/delivery.h"
#include "app/answering/posting.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "core/agent/records.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app::answering {
namespace {

using core::answering::RequestAnswer;

// A device client that never connects (a closed port): every relay step
// fails as on a broken connection.
class AnswerWorkSteps : public ::testing::Test {
 protected:
  void SetUp() override {
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk-a1b2c3");
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    lock_app_state(core())->device.emplace(std::move(*client));
  }
  SharedCore& core() { return *shell_.state->core(); }
  // Dereferences the device and the store lookup unchecked, so it is for tests whose device client
  // is in place, not for one that has moved it out.
  core::store::Store& store() { return **core::net::store_of(*core().state.device, "test"); }
  // Stores a setup that has its defaults except for the time limit, under the "agent_setup." key
  // followed by the agent's id.
  void put_secs(std::string_view agent, std::uint64_t secs) {
    core::agent::AgentSetup setup;
    setup.limits.secs = secs;
    ASSERT_TRUE(
        core::store::put_local_setting(store(), "agent_setup." + std::string(agent), json::to_value(setup)));
  }

  // Declared before the shell and so destroyed after it: the shell's state holds a client whose
  // store lies in this directory.
  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
  testing::ReportedErrors reported_;
};

TEST_F(AnswerWorkSteps, TheClaimsTimeLimitIsTheLargestSetupsClamped) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> secs;  // one agent each
    std::uint32_t limit;
  };
  const Row rows[] = {
      {"below the floor", {30, 45}, 300},
      {"above the ceiling", {7200}, 3600},
      {"the largest", {600, 1200}, 1200},
      {"no setup stored", {}, 300},
  };
  // Counts on across the rows, so the ids run from 0a0b0c0d0e00 to 0a0b0c0d0e04 and earlier setups
  // stay stored. The row expecting 1200 thus also shows that the 7200 stored by the row before it
  // does not count, as that agent is not asked for.
  int next = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> agents;
    for (std::uint64_t secs : row.secs) {
      agents.push_back(fmt::format("0a0b0c0d0e{:02x}", next++));
      put_secs(agents.back(), secs);
    }
    // An id with no stored setup, so that the last row tests a setup that is missing and not an
    // empty list of agents.
    if (agents.empty()) agents = {"0f0f0f0f0f0f"};
    EXPECT_EQ(claim_time_limit(store(), agents), row.limit);
  }
  // A setup that does not read is passed over.
  ASSERT_TRUE(
      core::store::put_local_setting(store(), "agent_setup.0e0e0e0e0e0e", json::Value("not a setup")));
  // The stored text is valid JSON but no setup, so no limit is found and the floor of 300 is what
  // remains.
  EXPECT_EQ(claim_time_limit(store(), {"0e0e0e0e0e0e"}), 300u);
}

TEST_F(AnswerWorkSteps, WithoutAgentsNoClaimIsSentAndAKeptClaimIdGoes) {
  {
    CoreLock lock = lock_app_state(core());
    lock->claim_id = "claim-0a0b0c0d0e0f";
    // Marked up so that a connection noted as down cannot be what keeps the claim from being sent.
    lock->connection_up = true;
  }
  agent_work(*shell_.handle);
  CoreLock lock = lock_app_state(core());
  EXPECT_FALSE(lock->claim_id);
  EXPECT_TRUE(reported_.texts().empty());
}

TEST_F(AnswerWorkSteps, AnAnswerWithoutAClientWaitsAndReplacesTheOneWaiting) {
  std::optional<core::net::RelayClient> lent;
  {
    CoreLock lock = lock_app_state(core());
    lent = std::move(lock->device);
    // Moving from an optional leaves it holding a moved-from client. Without the reset the state
    // would still seem to have a device.
    lock->device.reset();
    lock->claim_id = "claim-0a0b0c0d0e0f";
  }
  deliver_agent_answers(*shell_.handle, "r1", RequestAnswer::failed("first"));
  deliver_agent_answers(*shell_.handle, "r1", RequestAnswer{RequestAnswer::NoReply{}});
  {
    CoreLock lock = lock_app_state(core());
    // Answers wait under their request's id, so the second one for "r1" takes the place of "first"
    // and the count stays at one.
    ASSERT_EQ(lock->waiting_answers.size(), 1u);
    EXPECT_EQ(lock->waiting_answers.at("r1"), RequestAnswer{RequestAnswer::NoReply{}});
    // The claim id goes although neither answer has reached the relay.
    EXPECT_FALSE(lock->claim_id);
    lock->device = std::move(lent);
  }
  EXPECT_TRUE(reported_.texts().empty());

  // A broken connection keeps it waiting, reported; the client is back.
  deliver_agent_answers(*shell_.handle, "r1", RequestAnswer{RequestAnswer::NoReply{}});
  CoreLock lock = lock_app_state(core());
  EXPECT_EQ(lock->waiting_answers.size(), 1u);
  EXPECT_TRUE(lock->device);
  EXPECT_FALSE(lock->busy);
  ASSERT_EQ(reported_.texts().size(), 1u);
  // Just the opening is compared, because the network error's own text follows it.
  EXPECT_TRUE(reported_.texts()[0].starts_with("an agent answer could not be delivered: "))
      << reported_.texts()[0];
}

TEST_F(AnswerWorkSteps, ADraftDuringABackupIsNotSaved) {
  lock_app_state(core())->backup_running = true;
  Draft draft;
  draft.id = "0a0b0c0d0e0f";
  EXPECT_EQ(put_answer_draft(*shell_.handle, draft), RequestAnswer::failed("the connection is not ready"));
  // A draft that was refused must not be listed as open either.
  EXPECT_TRUE(lock_app_state(core())->open_drafts.empty());
}

TEST_F(AnswerWorkSteps, TakingAnAgentsClientWaitsForTheUpkeep) {
  constexpr std::string_view kBusy = "0a0b0c0d0e0f";
  // No client and nothing holding one: none at once.
  EXPECT_FALSE(take_agent_client(*shell_.handle, kBusy, std::chrono::seconds(60)));
  AnswerOutcome post{AnswerOutcome::Post{}};
  // With no client to post through, the outcome becomes a failed answer, which calls the agent by
  // the name passed in and not by its id.
  EXPECT_EQ(post_or_keep_answer(*shell_.handle, post, kBusy, "Ada", "garden"),
            RequestAnswer::failed("Ada is not ready on this computer"));

  auto client =
      core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                         dir_, "agent", std::string(32, 'a') + "/agent.0a0b0c0d0e0f.desk")),
                                     "http://127.0.0.1:9", {});
  ASSERT_TRUE(client);
  // Marked before the thread starts. Otherwise the taker could look first, find neither a client
  // nor a mark, and give up at once as in the case above.
  lock_app_state(core())->agents_in_upkeep.insert(std::string(kBusy));
  std::thread upkeep([&] {
    // The upkeep puts the client back while the taker looks again and
    // again, its lock freed between the looks.
    CoreLock lock = lock_app_state(core());
    // Both changes are made under one lock. Were it freed between them, the taker could see the
    // mark gone and the client not yet back, and end with none.
    lock->agents_in_upkeep.erase(std::string(kBusy));
    lock->agent_clients.emplace(std::string(kBusy), std::move(*client));
  });
  std::optional<core::net::RelayClient> taken =
      take_agent_client(*shell_.handle, kBusy, std::chrono::seconds(60));
  // Joined before the assertion, since a failed ASSERT returns from the test and destroying a
  // thread that is still joinable ends the program.
  upkeep.join();
  ASSERT_TRUE(taken);
  {
    CoreLock lock = lock_app_state(core());
    // A taken client has left agent_clients and its id stands in agents_in_use; returning it
    // reverses both.
    EXPECT_TRUE(lock->agents_in_use.contains(std::string(kBusy)));
    EXPECT_FALSE(lock->agent_clients.contains(std::string(kBusy)));
  }
  return_agent_client(*shell_.handle, kBusy, std::move(*taken));
  CoreLock lock = lock_app_state(core());
  EXPECT_TRUE(lock->agents_in_use.empty());
  EXPECT_TRUE(lock->agent_clients.contains(std::string(kBusy)));
}

TEST_F(AnswerWorkSteps, TakingAClientItsDeletionClaimsWaitsForTheDeletionsEnd) {
  constexpr std::string_view kClaimed = "0a0b0c0d0e0f";
  const std::string id(kClaimed);
  struct Row {
    const char* name;
    bool deleted;  // else the deletion failed and let go of its claim
  };
  for (const Row row : {Row{"deletion failed", false}, Row{"deleted", true}}) {
    SCOPED_TRACE(row.name);
    auto client = core::net::RelayClient::create(
        core::net::client_store_of(core::rooms::testing::open_store(
            dir_, row.deleted ? "gone" : "kept", std::string(32, 'a') + "/agent.0a0b0c0d0e0f.desk")),
        "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    {
      CoreLock lock = lock_app_state(core());
      // The first row ends with its client back in the map, so a plain emplace would keep that one
      // and drop the new one.
      lock->agent_clients.insert_or_assign(id, std::move(*client));
      // This pair marks a deletion's claim: the id is in use while the client is still in the map.
      // For a client that was taken, the id is in use and the map has no entry.
      lock->agents_in_use.insert(id);
    }
    // With no time to wait the call gives up, and giving up must not disturb the deletion's claim.
    EXPECT_FALSE(take_agent_client(*shell_.handle, kClaimed, std::chrono::milliseconds(0)));
    {
      CoreLock lock = lock_app_state(core());
      EXPECT_TRUE(lock->agent_clients.contains(id)) << "the client stays for the deletion";
      EXPECT_TRUE(lock->agents_in_use.contains(id)) << "and so does its claim";
    }
    std::thread deletion([&] {
      CoreLock lock = lock_app_state(core());
      // The client is erased before the claim and under the same lock, so the taker cannot find a
      // free client that is about to be deleted.
      if (row.deleted) lock->agent_clients.erase(id);
      lock->agents_in_use.erase(id);
    });
    std::optional<core::net::RelayClient> taken =
        take_agent_client(*shell_.handle, kClaimed, std::chrono::seconds(60));
    deletion.join();
    EXPECT_EQ(taken.has_value(), !row.deleted);
    if (taken) return_agent_client(*shell_.handle, kClaimed, std::move(*taken));
  }
}

}  // namespace
}  // namespace nolvane::app::answering
