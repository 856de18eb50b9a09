#include "app/shell/window_events.h"

#include <gtest/gtest.h>

#include <thread>

#include "app/settings_file.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using platform::testing::ShownNotification;
using testing::ShellHarness;

const ShownNotification kTrayNotice{"nolvane", std::string(kTrayNoticeBody)};

// The notice goes out on the task pool.
void wait_for_attempts(const platform::testing::RecordingNotifier& notifier, std::size_t n) {
  // Gives up after 500 looks of 5 ms, about 2.5 seconds, without failing by itself; the caller's
  // own expectation then reports the missing attempt. With n at 0 it returns at once.
  for (int i = 0; i < 500 && notifier.attempts() < n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// tray_host is left out of the braces and so keeps its default of true: this is the close that
// hides.
void close_window(ShellHarness& shell) {
  on_window_event(*shell.handle, {WindowEvent::Kind::CloseRequested, {}});
}

TEST(WindowEvents, CloseHidesAndTellsOnceEver) {
  ShellHarness shell;
  const fs::path profile = shell.state->profile();
  close_window(shell);
  close_window(shell);
  wait_for_attempts(shell.notifier, 1);
  // The wait above ends at the first attempt, so this pause gives a wrong second notice time to
  // show up before the exact comparison.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(shell.window.visible());
  EXPECT_EQ(shell.notifier.shown(), std::vector<ShownNotification>{kTrayNotice});
  EXPECT_EQ(read_app_setting_tray_notice(profile).value(), true);
  EXPECT_FALSE(shell.window.quit_status());

  // A later run on the same profile says nothing.
  shell.state.reset();
  // The new harness has its own state with tray_notice_shown still false, so the silence checked
  // below has to come from the setting saved in the profile.
  ShellHarness again(profile);
  close_window(again);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(again.window.visible());
  EXPECT_EQ(again.notifier.attempts(), 0u);
}

// With nothing to bring the window back, closing leaves as the tray's quit
// does, and the notice that points at the tray stays unsaid.
TEST(WindowEvents, CloseWithoutTrayHostQuits) {
  ShellHarness shell;
  on_window_event(*shell.handle, {WindowEvent::Kind::CloseRequested, {}, /*tray_host=*/false});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The whole call list is compared, so a hide before the quit would fail here too.
  EXPECT_EQ(shell.window.calls(), std::vector<std::string>{"quit:0"});
  EXPECT_EQ(shell.notifier.attempts(), 0u);
  EXPECT_FALSE(shell.state->tray_notice_shown.load());
  EXPECT_EQ(read_app_setting_tray_notice(shell.state->profile()).value(), false);
}

TEST(WindowEvents, TrayNoticeOutcomes) {
  struct Row {
    const char* name;
    bool already_shown;
    bool unwritable;  // app.json is a folder: neither read nor written
    bool notifier_fails;
    std::size_t attempts;
    bool works_after;
    std::vector<std::string> reported_prefixes;
  };
  // Each row closes the window once; together they cover the early return, a failed write that
  // still notifies, and a failed notification that clears notifications_work.
  const Row rows[] = {
      {"already shown", true, false, false, 0, true, {}},
      // Told all the same, and the failure reported.
      {"cannot remember", false, true, false, 1, true, {"the tray notice could not be remembered: "}},
      {"notifier fails", false, false, true, 1, false, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ShellHarness shell;
    testing::ReportedErrors reported;
    const fs::path profile = shell.state->profile();
    if (row.already_shown) {
      ASSERT_TRUE(write_app_setting_tray_notice(profile));
    }
    if (row.unwritable) {
      // The file has to go first, because a folder cannot be created where a regular file of that
      // name stands.
      fs::remove(profile / "app.json");
      fs::create_directories(profile / "app.json");
    }
    if (row.notifier_fails) shell.notifier.fail_with("no notification service");
    close_window(shell);
    wait_for_attempts(shell.notifier, row.attempts);
    // For the row expecting 0 attempts the wait above returns at once, so this pause alone lets an
    // unwanted notice appear. It also gives the task time to store the outcome, which happens
    // after the attempt is made.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(shell.notifier.attempts(), row.attempts);
    EXPECT_EQ(shell.state->notifications_work.load(), row.works_after);
    EXPECT_EQ(shell.call("notifications_available", json::Object{})->value(), json::Value(row.works_after));
    auto texts = reported.texts();
    // Stops the test on a different count, since the loop below indexes both lists with the same
    // i.
    ASSERT_EQ(texts.size(), row.reported_prefixes.size());
    for (std::size_t i = 0; i < texts.size(); ++i)
      EXPECT_TRUE(texts[i].starts_with(row.reported_prefixes[i]));
  }
}

TEST(WindowEvents, NotificationsCountUntilFocus) {
  ShellHarness shell;
  // window_focused starts out true, so the test first has to put the window in the background for
  // notifications to count.
  set_window_focus(*shell.handle, false);
  show_notifications(*shell.handle, {});
  EXPECT_EQ(shell.window.calls(), std::vector<std::string>{});  // an empty batch changes nothing
  show_notifications(*shell.handle, {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  EXPECT_EQ(shell.window.title(), "nolvane \u2014 3 unread");

  // Every one failing: count, title unchanged, and the flag says so.
  shell.notifier.fail_with("blocked");
  // The count goes 3, stays 3 while both of these fail, and reaches 4 with the single one that
  // succeeds afterwards.
  show_notifications(*shell.handle, {{"d", "4"}, {"e", "5"}});
  EXPECT_EQ(shell.window.title(), "nolvane \u2014 3 unread");
  EXPECT_EQ(shell.state->unread.load(), 3u);
  EXPECT_EQ(shell.call("notifications_available", json::Object{})->value(), json::Value(false));
  shell.notifier.fail_with(std::nullopt);
  show_notifications(*shell.handle, {{"f", "6"}});
  EXPECT_EQ(shell.call("notifications_available", json::Object{})->value(), json::Value(true));
  EXPECT_EQ(shell.window.title(), "nolvane \u2014 4 unread");

  on_window_event(*shell.handle, {WindowEvent::Kind::Focused, {}});
  EXPECT_EQ(shell.window.title(), "nolvane");
  EXPECT_EQ(shell.state->unread.load(), 0u);
  // window_focused is guarded by window_mutex, so even the test reads it under the lock.
  std::lock_guard lock(shell.state->window_mutex);
  EXPECT_TRUE(shell.state->window.window_focused);
}

TEST(WindowEvents, TrayMenu) {
  ShellHarness shell;
  platform::testing::RecordingTray tray;
  ASSERT_TRUE(tray.build(tray_menu([&] { return shell.handle.get(); }, shell.window)));
  auto menu = tray.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->tooltip, "nolvane");
  ASSERT_EQ(menu->items.size(), 2u);
  EXPECT_EQ(menu->items[0].id + "=" + menu->items[0].text, "open=Open nolvane");
  EXPECT_EQ(menu->items[1].id + "=" + menu->items[1].text, "quit=Quit nolvane");

  struct Row {
    const char* name;
    std::function<void()> act;
    std::vector<std::string> calls;
  };
  // The id "opens" checks that items are matched whole and not by prefix. Choosing "quit" only
  // records a call here, so the window can still be closed and reopened after the loop.
  const Row rows[] = {
      {"open while shown", [&] { tray.choose("open"); }, {"show", "focus"}},
      {"unknown item", [&] { tray.choose("opens"); }, {}},
      {"icon activated", [&] { tray.activate(); }, {"show", "focus"}},
      {"quit", [&] { tray.choose("quit"); }, {"quit:0"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The recorded calls pile up over the rows, so each row compares only what it added: if the
    // first row leaves 2 calls, the second starts at index 2 and must find nothing there.
    auto before = shell.window.calls().size();
    row.act();
    auto calls = shell.window.calls();
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
              row.calls);
  }
  // Hides the window first, so that "open" has to bring it back from hidden and not merely leave
  // it shown.
  close_window(shell);
  tray.choose("open");
  EXPECT_TRUE(shell.window.visible());
  EXPECT_TRUE(shell.window.focused());
}

// Before start-up has made the handle, only "quit" does anything.
TEST(WindowEvents, TrayMenuBeforeTheHandle) {
  // Declared before the tray, and so destroyed after it, because the menu's handler keeps a
  // reference to this window.
  platform::testing::RecordingWindow window;
  platform::testing::RecordingTray tray;
  ASSERT_TRUE(tray.build(tray_menu([] { return static_cast<AppHandle*>(nullptr); }, window)));
  tray.choose("open");
  tray.activate();
  EXPECT_TRUE(window.calls().empty());
  tray.choose("quit");
  EXPECT_EQ(window.calls(), std::vector<std::string>{"quit:0"});
}

}  // namespace
}  // namespace nolvane::app
