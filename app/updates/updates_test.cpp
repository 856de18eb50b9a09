/*
 * Tests the update checks from the version order up to the running task. The pure functions are
 * checked against tables, and the address rules and the quit through check_for_update itself. The
 * last test runs update_task against a live relay process whose answer is read from a file the
 * test rewrites. SteppedTimer keeps the two threads in step there: the test changes the file or
 * the server while the task waits, lets it do one check, and looks at the notifications once it
 * waits again.
 */
#include "app/updates/updates.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "app/testing/shell_harness.h"
#include "core/net/fixtures/live_relay.h"
#include "core/net/fixtures/silent_server.h"

namespace nolvane::app {
namespace {

using platform::testing::ShownNotification;
using testing::ShellHarness;

TEST(Updates, VersionOrder) {
  struct Row {
    const char* smaller;
    const char* greater;
  };
  // Each pair is compared both ways round, so a comparison that is right in only one direction
  // fails.
  const Row rows[] = {
      {"1.9.0", "1.10.0"},  // by value, not as text
      {"1.99.99", "2.0.0"},
      {"1.4.1", "1.4.2"},
      {"1.4.2-beta.1", "1.4.2"},  // a pre-release is below its release
      {"1.4.2", "1.4.3-beta.1"},  // the patch number decides first
      {"1.0.0-alpha", "1.0.0-alpha.1"},
      {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"},
      {"1.0.0-rc.1+9", "1.0.0"},
      // Build metadata is the last tie-break.
      {"1.4.2", "1.4.2+7"},
      {"1.4.2+build.9", "1.4.2+build.10"},
      {"1.4.2+1", "1.4.2+01"},
      {"1.4.2+9", "1.4.2+a"},
      {"1.4.2+a", "1.4.2+a.0"},
      {"1.4.2+ab", "1.4.2+b"},
      {"1.4.2+a", "1.4.2+ab"},
      {"18446744073709551614.0.0", "18446744073709551615.0.0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.smaller) + " < " + row.greater);
    EXPECT_EQ(compare_versions(row.smaller, row.greater), std::strong_ordering::less);
    EXPECT_EQ(compare_versions(row.greater, row.smaller), std::strong_ordering::greater);
  }
  // Equality needs the same build metadata too, since "1.4.2" and "1.4.2+7" are ordered above.
  EXPECT_EQ(compare_versions("1.4.2+7", "1.4.2+7"), std::strong_ordering::equal);
  // These cover a wrong count of numbers, leading zeros, empty identifiers, a letter prefix and a
  // number one past the largest 64-bit value, whose neighbours just below are accepted in the rows
  // above.
  for (const char* bad : {"1.4", "1.4.2.0", "01.4.2", "1.4.2-", "1.4.2-01", "1.4.2+", "1.4.2+a..b", "v1.4.2",
                          "18446744073709551616.0.0", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(compare_versions(bad, "1.0.0"));
  }
}

TEST(Updates, Addresses) {
  // The placeholders are expected still unfilled, because update_address only encodes their
  // braces; the values go in later, in check_for_update.
  const std::string tail = "/updates/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D";
  struct Row {
    const char* server;
    std::string address;  // empty: refused with `error`
    const char* error;
  };
  const Row rows[] = {
      {"https://relay.example.com", "https://relay.example.com" + tail, nullptr},
      {"https://relay.example.com/", "https://relay.example.com" + tail, nullptr},
      {"https://relay.example.com//", "https://relay.example.com" + tail, nullptr},
      {"http://127.0.0.1:8787/base/", "http://127.0.0.1:8787/base" + tail, nullptr},
      {"relay example", "", "the update address could not be made from the server address: "},
      {"", "", "the update address could not be made from the server address: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    auto address = update_address(row.server);
    if (!row.error) {
      ASSERT_TRUE(address) << address.error();
      EXPECT_EQ(*address, row.address);
    } else {
      ASSERT_FALSE(address);
      EXPECT_TRUE(address.error().starts_with(row.error)) << address.error();
      // Longer than the fixed text, so the parser's own message must have been appended.
      EXPECT_GT(address.error().size(), std::string_view(row.error).size());
    }
  }
}

TEST(Updates, OnlyHttpsOrLoopbackHttpIsAsked) {
  const UpdaterConfig config = updater_config("1.4.2");
  struct Row {
    const char* server;
    const char* error_prefix;
  };
  const Row rows[] = {
      {"http://relay.example.com",
       "the update address was refused: only https is allowed, or http to this "
       "computer, not http://relay.example.com"},
      {"http://10.0.0.1:8787", "the update address was refused: "},
      {"ftp://relay.example.com", "the update address was refused: "},
      // Loopback http is asked; nothing listens on port 9 there.
      {"http://127.0.0.1:9", "could not check for updates: "},
      {"http://localhost:9/", "could not check for updates: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.server);
    auto result = check_for_update(config, row.server);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with(row.error_prefix)) << result.error();
  }
}

// The quit ends a check waiting on a relay that stopped answering.
TEST(Updates, TheQuitEndsACheckOfASilentServer) {
  core::net::testing::SilentServer silent;
  const std::string server = "http://127.0.0.1:" + std::to_string(silent.port);
  // The callback asks for the quit from its first call, so the check should end without using up
  // the request's time limit.
  auto result = check_for_update(updater_config("1.4.2"), server, [] { return true; });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("the program quits"), std::string::npos) << result.error();
}

TEST(Updates, UpdateInfoRow) {
  // Compared as written text, so a key present with null would fail as well as a wrong value.
  EXPECT_EQ(json::write(update_info_row({"1.4.2", std::nullopt, std::nullopt})), R"({"current":"1.4.2"})");
  EXPECT_EQ(json::write(update_info_row({"1.4.2", "1.5.0", std::nullopt})),
            R"({"current":"1.4.2","available":"1.5.0"})");
  EXPECT_EQ(json::write(update_info_row({"1.4.2", "1.5.0", "fixes"})),
            R"({"current":"1.4.2","available":"1.5.0","notes":"fixes"})");
}

// The update task's waits, moved by the test: each advance() lets the task
// past its current wait and returns once it waits again.
class SteppedTimer final : public UpdateTimer {
 public:
  bool wait(std::chrono::seconds duration) override {
    std::unique_lock lock(mutex_);
    waits_.push_back(duration);
    changed_.notify_all();
    // This wait's number, counting from 1; it ends once released_ reaches that number.
    const std::size_t mine = waits_.size();
    // The predicate is tested before sleeping, so a release or stop that came earlier is not
    // missed.
    changed_.wait(lock, [&] { return released_ >= mine || stopped_; });
    return !stopped_;
  }

  // Waits for the task to wait, then lets it go on to its next wait.
  void advance() {
    std::unique_lock lock(mutex_);
    // On the first call next is 1: the task must have entered wait 1, is released from it, and the
    // call returns when wait 2 is recorded, which means the check between them is finished.
    const std::size_t next = released_ + 1;
    // The time limits turn a stuck task into a failed test instead of a hang. A failed ASSERT
    // leaves only this function, so the calling test still goes on.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [&] { return waits_.size() >= next; }));
    released_ = next;
    changed_.notify_all();
    // Longer than the 30 seconds a single request may take.
    ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(60), [&] { return waits_.size() > next; }));
  }

  void stop() {
    std::lock_guard lock(mutex_);
    // Stays set, so later waits also return false at once, and a second stop() does no harm.
    stopped_ = true;
    changed_.notify_all();
  }

  // Returns a copy made under the lock, as the task's thread may still be appending.
  std::vector<std::chrono::seconds> waits() {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  std::mutex mutex_;
  // Shared by the task and the test, each waiting for the other's change, hence notify_all with a
  // predicate on every wait.
  std::condition_variable changed_;
  std::vector<std::chrono::seconds> waits_;
  // How many waits, counted from the first, may end.
  std::size_t released_ = 0;
  bool stopped_ = false;
};

// The temporary stream is closed at the end of the statement, so the whole file is written before
// the function returns.
void write_release(const std::string& path, const std::string& version) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      << R"({"version":")" << version << R"(","notes":"n","url":"https://example.com/u","signature":"s"})";
}

TEST(Updates, TaskAnnouncesEachNewerVersionOnce) {
  // The timer outlives the shell, whose pools join the task; the task is let go on every way out.
  SteppedTimer timer;
  struct StopOnExit {
    SteppedTimer& timer;
    ~StopOnExit() { timer.stop(); }
  };
  ShellHarness shell;  // runs version 1.4.2
  // Declared after the shell and so destroyed before it: the task is released first, and the
  // shell's pools can then join it even when an ASSERT ends the test early.
  StopOnExit stop_on_exit{timer};
  const std::string answer = (shell.dir.path() / "update.json").string();
  write_release(answer, "1.4.3");
  // The environment variable overrides the built-in path; an empty one counts as unset.
  const char* binary = std::getenv("NOLVANE_RELAY_BIN");
  core::net::live::RelayProcess relay(binary && *binary ? binary : NOLVANE_RELAY_BINARY,
                                      {"--update-answer", answer});
  ASSERT_FALSE(relay.address().empty());
  // The temporary lock lives to the end of the full expression, so the assignment happens under
  // it.
  auto set_server = [&](const std::string& server) { lock_app_state(*shell.state->core())->server = server; };
  set_server(relay.address() + "/");

  // The command finds the same release but keeps no record of it, so the task's first check still
  // announces 1.4.3.
  EXPECT_EQ(json::write(shell.call("check_update", json::Object{})->value()),
            R"({"current":"1.4.2","available":"1.4.3","notes":"n"})");

  spawn_update_task(*shell.handle, timer);
  auto notice = [](const char* v) {
    return ShownNotification{"nolvane", std::string("nolvane ") + v + " is ready; update it in Settings"};
  };
  struct Step {
    const char* name;
    std::function<void()> before;
    std::vector<ShownNotification> shown;  // all so far
  };
  // The steps build on each other: the answer file and the server stay as the last step left them.
  // "back" gets 1.5.0 again after a failure and must not repeat it, while "1.5.0+1" is newer by
  // its build metadata alone.
  const Step steps[] = {
      {"first check", [] {}, {notice("1.4.3")}},
      {"still offered", [] {}, {notice("1.4.3")}},
      {"equal", [&] { write_release(answer, "1.4.2"); }, {notice("1.4.3")}},
      {"older", [&] { write_release(answer, "1.4.1"); }, {notice("1.4.3")}},
      {"newer again", [&] { write_release(answer, "1.5.0"); }, {notice("1.4.3"), notice("1.5.0")}},
      {"failing check", [&] { set_server("http://relay.example.com"); }, {notice("1.4.3"), notice("1.5.0")}},
      // The server is read anew for every check.
      {"back", [&] { set_server(relay.address()); }, {notice("1.4.3"), notice("1.5.0")}},
      {"newest",
       [&] { write_release(answer, "1.5.0+1"); },
       {notice("1.4.3"), notice("1.5.0"), notice("1.5.0+1")}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // Runs before the task is released, so the next check sees the change.
    step.before();
    timer.advance();
    EXPECT_EQ(shell.notifier.shown(), step.shown);
  }
  timer.stop();
  auto waits = timer.waits();
  // Eight steps let eight waits end, and the task has by then entered a ninth.
  ASSERT_EQ(waits.size(), std::size(steps) + 1);
  EXPECT_EQ(waits[0], std::chrono::seconds(60));
  for (std::size_t i = 1; i < waits.size(); ++i) EXPECT_EQ(waits[i], std::chrono::seconds(21'600));
  // Announcements count as unread like messages.
  EXPECT_EQ(shell.window.title(), "nolvane \u2014 3 unread");
}

}  // namespace
}  // namespace nolvane::app
