// The forwarder without a relay: a client that was never connected needs a
// reconnect, and a closed store has no client at all.
#include "app/loop/event_forwarder.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/test_support.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app {
namespace {

using namespace std::chrono_literals;

// A random source that fails: the waits are exactly their base.
const RandomFill kNoRandom = [](std::span<std::uint8_t>) { return false; };

// Fixture that calls the forwarder directly, with no loop. The harness's client was never
// connected, so a failure counts as a lost connection for as long as the device is there.
class ForwarderTest : public ::testing::Test {
 protected:
  AppHandle& app() { return *shell_.handle; }
  SharedCore& core() { return *shell_.state->core(); }
  std::vector<Notification> forward(SyncOutcome outcome) {
    // The forwarder needs the lock held by its caller. It is released on return, so a test can
    // lock the state again right after.
    CoreLock lock = lock_app_state(core());
    // The same loop_ goes into every call, so attempts and the outage carry over from one failure
    // to the next.
    return core_event_forwarder(app(), *lock, std::move(outcome), loop_, clock_, kNoRandom);
  }

  testing::ShellHarness shell_;
  testing::ReportedErrors reported_;
  ManualClock clock_{1'700'000'000'000};
  LoopConnection loop_;
};

TEST_F(ForwarderTest, ALostConnectionIsAnnouncedOnceAndBacksOff) {
  // With no device the failures below would be reported instead of counted as an outage.
  ASSERT_TRUE(lock_app_state(core())->device.has_value());
  lock_app_state(core())->connection_up = true;
  // The wait doubles with each attempt up to a limit: attempt 6 waits 32 seconds, and attempt 7
  // waits 60 where doubling would give 64.
  const std::int64_t waits_s[] = {1, 2, 4, 8, 16, 32, 60, 60, 60, 60, 60};
  for (std::int64_t wait : waits_s) {
    SCOPED_TRACE(wait);
    EXPECT_TRUE(forward(unexpected(std::string("sync failed: the connection is dead"))).empty());
    // The clock stands still, so the difference is exactly the wait just set.
    EXPECT_EQ(loop_.next_attempt - clock_.steady_now(), std::chrono::seconds(wait));
  }
  EXPECT_FALSE(lock_app_state(core())->connection_up);
  EXPECT_TRUE(loop_.outage);
  EXPECT_EQ(loop_.attempts, 11u);
  // Eleven failures, one announcement.
  EXPECT_EQ(
      shell_.events.payloads("connection"),
      std::vector<std::string>{R"({"state":"reconnecting","message":"connection lost, reconnecting"})"});
  EXPECT_TRUE(reported_.texts().empty());  // the cause is not shown
}

TEST_F(ForwarderTest, TheCounterSaturates) {
  // An outage already under way, so this failure must not announce it again.
  loop_.outage = true;
  loop_.attempts = 4'294'967'295u;
  forward(unexpected(std::string("sync failed: gone")));
  EXPECT_EQ(loop_.attempts, 4'294'967'295u);
  // Even at the largest count the wait is the 60 second limit.
  EXPECT_EQ(loop_.next_attempt - clock_.steady_now(), 60s);
  EXPECT_TRUE(shell_.events.payloads("connection").empty());
}

TEST_F(ForwarderTest, WithoutAClientAFailureIsReported) {
  // With the client gone there is nothing to reconnect, so the same kind of outcome takes the
  // reporting path and leaves the loop's state untouched.
  lock_app_state(core())->device.reset();
  forward(unexpected(std::string("sync failed: the server refused: no")));
  EXPECT_EQ(reported_.texts(), std::vector<std::string>{"sync failed: the server refused: no"});
  EXPECT_EQ(loop_.attempts, 0u);
  EXPECT_FALSE(loop_.outage);
  EXPECT_TRUE(shell_.events.events().empty());
}

TEST_F(ForwarderTest, AReportBecomesItsFindingsInOrderThenChanged) {
  // A room error from before, not in the report below, to show that a whole pass removes it.
  lock_app_state(core())->room_sync_errors = {{"old", "gone now"}};
  core::net::SyncReport report;
  // The fields are filled in an order other than the reporting order, so the expected list shows
  // the forwarder's own order.
  report.ask_errors = {"the ask for kitchen failed"};
  report.kept_file_failures = {{"a.png", "too short"}, {"b.pdf", "no space"}};
  report.key_reset_error = "the server refused: later";
  // "zeta" comes twice, and its second text must be the one kept.
  report.refused_rooms = {{"zeta", "first"}, {"alpha", "refused"}, {"zeta", "second"}};
  // Post failures are in the report too, but the forwarder must not report them.
  report.post_failures = {{"p1", "not reported here"}};
  EXPECT_TRUE(forward(std::move(report)).empty());
  EXPECT_EQ(reported_.texts(), (std::vector<std::string>{
                                   "checking who started over failed: the server refused: later",
                                   "the file a.png could not be kept: too short",
                                   "the file b.pdf could not be kept: no space",
                                   "the ask for kitchen failed",
                               }));
  EXPECT_EQ(lock_app_state(core())->room_sync_errors,
            (std::map<std::string, std::string>{{"alpha", "refused"}, {"zeta", "second"}}));
  EXPECT_EQ(shell_.events.events().size(), 1u);
  EXPECT_EQ(shell_.events.events().front().event, "changed");

  // A clean pass empties the map and still says changed.
  forward(core::net::SyncReport{});
  EXPECT_TRUE(lock_app_state(core())->room_sync_errors.empty());
  EXPECT_EQ(shell_.events.events().size(), 2u);
  // Still the four texts of the first report: the clean pass added none.
  EXPECT_EQ(reported_.texts().size(), 4u);
}

// Rooms read ahead of the rest leave the findings to the pass's end; a pass
// that stopped part way is such an end. Both keep the errors of rooms they
// did not reach. A pass that stopped right after showing a read says
// `changed` only for a room's new error.
TEST_F(ForwarderTest, APassThatStoppedTellsItsFindingsAndKeepsOtherRoomsErrors) {
  // One report serves all the rows, since each way of forwarding takes it by const reference.
  core::net::SyncReport report;
  report.key_reset_error = "the server refused: later";
  report.ask_errors = {"the ask for kitchen failed"};
  report.welcomes_dropped = {{"attic", "dev.9", "no such device"}};
  report.refused_rooms = {{"alpha", "refused"}};
  const std::vector<std::string> findings = {
      "checking who started over failed: the server refused: later", "the ask for kitchen failed",
      "dev.9 was not let into room attic: the relay refused the Welcome for good: no such device"};
  using Forward =
      std::function<std::vector<Notification>(AppHandle&, CoreState&, const core::net::SyncReport&)>;
  // Binds `since`, so that forward_stopped_pass fits the same signature as forward_pass_part.
  auto stopped = [](Since since) -> Forward {
    return [since](AppHandle& app, CoreState& state, const core::net::SyncReport& report) {
      return forward_stopped_pass(app, state, report, since);
    };
  };
  struct Row {
    const char* name;
    Forward forward;
    std::string alpha_before;
    std::vector<std::string> told;
    std::size_t changed;
  };
  // The last two rows differ only in the error "alpha" had before. That alone decides whether
  // `changed` goes out when nothing was read since the last one.
  const Row rows[] = {
      {"rooms read ahead", forward_pass_part, "earlier", {}, 1},
      {"a pass that stopped", stopped(Since::Steps), "earlier", findings, 1},
      {"stopped after a show, a room's error new", stopped(Since::Nothing), "earlier", findings, 1},
      {"stopped after a show, the errors as they were", stopped(Since::Nothing), "refused", findings, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorders keep what earlier rows produced, so each row compares only what was added
    // after these counts.
    const std::size_t told = reported_.texts().size();
    const std::size_t changed = shell_.events.payloads("changed").size();
    {
      CoreLock lock = lock_app_state(core());
      // Both entries are set afresh: "old" is not in the report and must survive, while "alpha" is
      // overwritten.
      lock->room_sync_errors = {{"old", "gone now"}, {"alpha", row.alpha_before}};
      EXPECT_TRUE(row.forward(app(), *lock, report).empty());
    }
    const std::vector<std::string> texts = reported_.texts();
    // Only the texts this row added.
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(told), texts.end()),
              row.told);
    EXPECT_EQ(lock_app_state(core())->room_sync_errors,
              (std::map<std::string, std::string>{{"alpha", "refused"}, {"old", "gone now"}}));
    EXPECT_EQ(shell_.events.payloads("changed").size(), changed + row.changed);
  }
  // One `changed` from each of the first three rows and none from the last, and no event of
  // another kind.
  EXPECT_EQ(shell_.events.events().size(), 3u);
}

}  // namespace
}  // namespace nolvane::app
