/*
 * Checks which steps one run of the answering worker calls, in what order, and what it leaves
 * behind. The fixture's steps write their names to calls_ and lower the flag that led to them,
 * because the worker raises the flags but does not lower them. Tests queue events on the device's
 * client, run the worker with these or other steps, and then look at the calls, the events left in
 * the queue and the answering_running mark.
 */
#include "app/answering/worker.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/testing/shell_harness.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"

namespace nolvane::app::answering {
namespace {

namespace event = core::net::event;

class AnsweringWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    lock_app_state(core())->device.emplace(std::move(*client));
    steps_.keep_answer_drafts = [this](AppHandle&) {
      calls_.push_back("keep_answer_drafts");
      // Without this the flag would stay up and a later run in the same test would call the step
      // again with no new notice.
      lock_app_state(core())->drafts_waiting = false;
    };
    steps_.agent_work = [this](AppHandle&) {
      calls_.push_back("agent_work");
      lock_app_state(core())->work_waiting = false;
    };
  }
  SharedCore& core() { return *shell_.state->core(); }
  void queue(core::net::RelayEvent item) {
    lock_app_state(core())->device->events().push_back(std::move(item));
  }

  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
  WorkerSteps steps_;
  std::vector<std::string> calls_;
};

TEST_F(AnsweringWorker, DraftsBeforeWorkAndOtherEventsStayQueuedInOrder) {
  // Five events go in. Work and DraftGone are taken and the other three stay in their order.
  // DraftGone is queued after Work, yet the drafts step comes first, so the order of calls is the
  // worker's and not the queue's.
  queue(event::Error{"first"});
  queue(event::Work{});
  queue(event::Removals{});
  queue(event::DraftGone{});
  queue(event::Error{"last"});
  answering_worker(*shell_.handle, steps_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"keep_answer_drafts", "agent_work"}));
  CoreLock lock = lock_app_state(core());
  const core::net::EventQueue& left = lock->device->events();
  ASSERT_EQ(left.size(), 3u);
  EXPECT_EQ(left[0], core::net::RelayEvent(event::Error{"first"}));
  EXPECT_TRUE(std::holds_alternative<event::Removals>(left[1]));
  EXPECT_EQ(left[2], core::net::RelayEvent(event::Error{"last"}));
  EXPECT_FALSE(lock->answering_running);
}

TEST_F(AnsweringWorker, NoNoticeNoStep) {
  answering_worker(*shell_.handle, steps_);
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AnsweringWorker, ALentDeviceLeavesTheFlagsForALaterStart) {
  std::optional<core::net::RelayClient> lent;
  {
    CoreLock lock = lock_app_state(core());
    lock->device->events().push_back(event::Work{});
    lent = std::move(lock->device);
    // The moved-from optional still counts as filled; without the reset the worker would go on
    // with an empty client.
    lock->device.reset();
    lock->backup_running = true;
    lock->work_waiting = true;
  }
  answering_worker(*shell_.handle, steps_);
  EXPECT_TRUE(calls_.empty());
  CoreLock lock = lock_app_state(core());
  EXPECT_FALSE(lock->answering_running);
  EXPECT_TRUE(lock->work_waiting);
  // The notice stays in the lent client's own queue and can be taken once that client is back.
  EXPECT_EQ(lent->events().size(), 1u);
}

TEST_F(AnsweringWorker, ASecondStartDuringARunEndsAtOnce) {
  queue(event::Work{});
  queue(event::Draft{});
  steps_.agent_work = [this](AppHandle& app) {
    calls_.push_back("agent_work");
    // A probe for the inner start: had it gone past the answering_running check, it would have
    // taken this event and called its own steps. The outer run has already read the queue, so the
    // event is left for a later start.
    lock_app_state(core())->device->events().push_back(event::Draft{});
    WorkerSteps inner{[this](AppHandle&) { calls_.push_back("inner drafts"); },
                      [this](AppHandle&) { calls_.push_back("inner work"); }};
    answering_worker(app, inner);
    lock_app_state(core())->work_waiting = false;
  };
  answering_worker(*shell_.handle, steps_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"keep_answer_drafts", "agent_work"}));
  CoreLock lock = lock_app_state(core());
  EXPECT_EQ(lock->device->events().size(), 1u) << "the inner start took nothing";
  EXPECT_FALSE(lock->answering_running);
}

TEST_F(AnsweringWorker, AStepThatThrowsLeavesTheNextStartFree) {
  const WorkerSteps broken[] = {
      {[](AppHandle&) { throw std::runtime_error("drafts"); }, steps_.agent_work},
      {steps_.keep_answer_drafts, [](AppHandle&) { throw std::runtime_error("work"); }},
  };
  // The two rounds throw from the drafts step and from the work step, as the mark has to be
  // cleared in both cases.
  for (const WorkerSteps& steps : broken) {
    queue(event::Work{});
    queue(event::Draft{});
    EXPECT_THROW(answering_worker(*shell_.handle, steps), std::runtime_error);
    EXPECT_FALSE(lock_app_state(core())->answering_running);
  }
  // The first round leaves both flags up. In the second the drafts step runs and lowers its flag
  // before the work step throws, so the last run finds work alone waiting.
  calls_.clear();
  queue(event::Work{});
  answering_worker(*shell_.handle, steps_);
  EXPECT_EQ(calls_, (std::vector<std::string>{"agent_work"}));
}

}  // namespace
}  // namespace nolvane::app::answering
