#include "app/shell/startup.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>

#include "app/agents/claude_plugin.h"
#include "app/agents/session_server.h"
#include "app/commands/attachments.h"
#include "app/errors/kept_errors.h"
#include "app/report_hook.h"
#include "app/settings_file.h"
#include "app/shell/dispatch.h"
#include "core/net/store_adapter.h"
#include "core/store/test_support.h"
#include "platform/secret_store.h"
#include "platform/testing/recording.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;

class DevVariables : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("NOLVANE_DEV_PROFILE");
    ::unsetenv("NOLVANE_DEV_TEST_LOGIN");
  }
};

TEST_F(DevVariables, RefusedWhenSet) {
  struct Row {
    const char* name;
    const char* profile;  // null: unset
    const char* login;
    std::optional<std::string> refusal;
  };
  const std::string profile_text =
      "NOLVANE_DEV_PROFILE works only in development builds; unset it to start nolvane";
  const Row rows[] = {
      {"neither", nullptr, nullptr, std::nullopt},
      {"empty profile", "", nullptr, profile_text},
      {"both: the profile first", "x", "y", profile_text},
      {"login only", nullptr, "me@example.com",
       "NOLVANE_DEV_TEST_LOGIN works only in development builds; unset it to start nolvane"},
      // Not valid UTF-8: ignored.
      {"profile not UTF-8", "\xff\xfe", nullptr, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TearDown();
    if (row.profile) ::setenv("NOLVANE_DEV_PROFILE", row.profile, 1);
    if (row.login) ::setenv("NOLVANE_DEV_TEST_LOGIN", row.login, 1);
    EXPECT_EQ(refuse_dev_variables(), row.refusal);
  }
}

TEST(Startup, ConfigurationOnAnEightMebibyteStack) {
  std::size_t stack = 0;
  std::string name;
  auto config = build_configuration_on_big_stack([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    char buffer[32] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    return built_in_config();
  });
  ASSERT_TRUE(config);
  EXPECT_GE(stack, std::size_t{8} << 20);
  EXPECT_EQ(name, "nolvane-config");
  EXPECT_EQ(config->title, "nolvane");
  EXPECT_EQ(config->width * 1000 + config->height, 1200 * 1000 + 800);

  auto failed =
      build_configuration_on_big_stack([]() -> BuiltInConfig { throw std::runtime_error("no icon"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "building the built-in configuration panicked during creation: no icon");
}

TEST(Startup, DataFolderFollowsXdg) {
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved = old_xdg ? old_xdg : "";
  ::setenv("XDG_DATA_HOME", "/data/home", 1);
  EXPECT_EQ(app_data_folder("org.x.Y").value(), fs::path("/data/home/org.x.Y"));
  ::setenv("XDG_DATA_HOME", "relative", 1);  // ignored, as the base directory rules say
  EXPECT_EQ(app_data_folder("org.x.Y").value(), fs::path(std::getenv("HOME")) / ".local/share/org.x.Y");
  if (old_xdg)
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  else
    ::unsetenv("XDG_DATA_HOME");
}

TEST(Startup, InstanceIdPerProfileFolder) {
  core::store::testing::TempDir dir;
  const fs::path real = dir.path() / "data";
  fs::create_directories(real / "org.x.Y");
  fs::create_directory_symlink(real, dir.path() / "link");
  const std::string id = instance_id("org.x.Y", real / "org.x.Y");
  EXPECT_TRUE(g_application_id_is_valid(id.c_str())) << id;
  EXPECT_TRUE(id.starts_with("org.x.Y.")) << id;

  struct Row {
    fs::path profile;
    bool same;
  };
  const Row rows[] = {
      {real / "org.x.Y" / "", true},
      {real / "." / "org.x.Y", true},
      {real / "other" / ".." / "org.x.Y", true},
      {dir.path() / "link" / "org.x.Y", true},  // the same folder through a link
      {real / "org.x.Z", false},
      {real / "org.x.y", false},
      {dir.path() / "ben" / "org.x.Y", false},  // a second person's XDG_DATA_HOME
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.profile.string());
    EXPECT_EQ(instance_id("org.x.Y", row.profile) == id, row.same);
  }

  // The first launch names the folder before start-up makes it; the next
  // launch, with the folder there, must find the same instance.
  const fs::path fresh = dir.path() / "link" / "fresh" / "org.x.Y";
  const std::string before = instance_id("org.x.Y", fresh);
  fs::create_directories(fresh);
  EXPECT_EQ(instance_id("org.x.Y", fresh), before);
  EXPECT_EQ(instance_id("org.x.Y", real / "fresh" / "org.x.Y"), before);
}

struct Desktop {
  platform::testing::RecordingWindow window;
  platform::testing::RecordingTray tray;
  platform::testing::RecordingNotifier notifier;
  platform::testing::RecordingDialogs dialogs;
  platform::testing::RecordingOpener opener;
  platform::testing::RecordingEventSink events;
  StartPlatform platform() { return {window, tray, notifier, dialogs, opener, events}; }
};

// Without the update task, and with an error path of the test's own.
StartOptions test_start_options(const fs::path& data, CredentialStoreKey& keys, ErrorPath& path,
                                KeptErrors& kept) {
  StartOptions options;
  options.data_folder = data;
  options.keys = &keys;
  options.start_update_task = false;
  options.error_path = &path;
  options.kept_errors = &kept;
  return options;
}

// One desktop and what its start needs, in a folder of its own.
struct OneStart {
  core::store::testing::TempDir dir;
  platform::MemorySecretStore secrets;
  CredentialStoreKey keys{secrets};
  Desktop desktop;
  KeptErrors kept;
  ErrorPath path{kept, default_clock()};
  StartOptions options = test_start_options(dir.path() / "data", keys, path, kept);
};

TEST(Startup, BringsUpTheAppAndLocksTheProfile) {
  core::store::testing::TempDir dir;
  platform::MemorySecretStore secrets;
  CredentialStoreKey keys(secrets);
  Desktop first, second;
  KeptErrors kept;
  ErrorPath path(kept, default_clock());
  StartOptions options = test_start_options(dir.path() / "data", keys, path, kept);
  auto running = start(first.platform(), options);
  ASSERT_TRUE(running) << running.error();
  EXPECT_TRUE(fs::exists(profile_folder(options.data_folder) / "store.db"));
  auto menu = first.tray.menu();
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu->items.size(), 2u);

  // Another process on the same profile (the test host included) is refused.
  auto again = start(second.platform(), options);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kAlreadyRunning);

  // Background errors go through the error path: scrubbed, kept in this
  // device's store and emitted to the page. (Met on a task's thread: one
  // met on this thread, the window's, is flushed by a task of its own.)
  const std::string id = "0123456789abcdef0123456789abcdef";
  std::thread([&] { hook::report_error("disk full for " + id); }).join();
  EXPECT_EQ(first.events.payloads("error"), std::vector<std::string>{"\"disk full for (id hidden)\""});
  {
    CoreLock state = lock_app_state(*(*running)->state->core());
    auto store = core::net::store_of(*state->device, "test");
    ASSERT_TRUE(store);
    auto stored = read_kept_errors(**store);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "disk full for (id hidden)");
  }

  first.tray.choose("quit");
  EXPECT_EQ(first.window.quit_status(), 0);
  running->reset();
  // The window's sink goes with the app: a later error is only kept.
  hook::report_error("after the window");
  EXPECT_EQ(first.events.payloads("error").size(), 1u);
  // The lock goes with the app.
  auto after = start(second.platform(), options);
  ASSERT_TRUE(after) << after.error();

  Desktop broken;
  broken.tray.fail_build("no tray");
  StartOptions other = options;
  other.data_folder = dir.path() / "other";
  auto refused = start(broken.platform(), other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no tray");
}

// A run folder left by a process that died mid-run holds its tool file,
// secret values in clear: it goes at start-up, not at the next agent run.
TEST(Startup, RunFoldersLeftByDeadProcessesGo) {
  OneStart one;
  const fs::path runs = agent_runs_folder(profile_folder(one.options.data_folder));
  struct Row {
    std::string name;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"run-999999999-1700000000000000000-0", false},
      // An earlier process that had this one's id: nothing of this one runs yet.
      {"run-" + std::to_string(::getpid()) + "-1700000000000000000-1", false},
      {"notes", true},
  };
  for (const Row& row : rows) {
    fs::create_directories(runs / row.name);
    std::ofstream(runs / row.name / "tools.json") << R"({"env":{"GH_TOKEN":"ghp-made-up"}})";
  }
  auto running = start(one.desktop.platform(), one.options);
  ASSERT_TRUE(running) << running.error();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(runs / row.name), row.kept);
  }
}

// A plug-in copy left by an earlier version is brought up to date at
// start-up: its tool server is this program's, and nothing else stays.
TEST(Startup, BringsAnOldPluginCopyUpToDate) {
  OneStart one;
  const fs::path copy = profile_folder(one.options.data_folder) / "claude-plugin";
  ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), session_server_program(), copy));
  std::ofstream(copy / kSessionServerFile, std::ios::trunc) << "tampered";
  std::ofstream(copy / "extra") << "x";
  auto running = start(one.desktop.platform(), one.options);
  ASSERT_TRUE(running) << running.error();
  std::ifstream in(copy / kSessionServerFile, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto program = session_server_program();
  EXPECT_EQ(text, std::string(program.begin(), program.end()));
  EXPECT_FALSE(fs::exists(copy / "extra"));
}

// Quitting while a command waits for a file dialog and the background pass
// holds the state lock: the dialog is answered "closed", the pass ends on the
// stop signal, and no command starts afterwards.
TEST(Startup, QuitEndsCommandsWaitingOnADialogOrTheLock) {
  OneStart one;
  Desktop& desktop = one.desktop;
  one.options.start_background_loop = false;
  auto running = start(desktop.platform(), one.options);
  ASSERT_TRUE(running) << running.error();
  AppHandle& handle = *(*running)->handle;

  auto call = [&](std::string_view name, json::Value args) {
    auto answer = std::make_shared<std::promise<CommandResult>>();
    dispatch(handle, name, args, [answer](CommandResult result) { answer->set_value(std::move(result)); });
    return answer->get_future();
  };
  json::Value room;
  room.set("room", "r");
  auto picked = call("pick_attachments", room);
  while (desktop.dialogs.opened().empty()) std::this_thread::yield();

  std::promise<void> holding;
  handle.pools.spawn([&] {
    CoreLock lock = lock_app_state(*handle.state.core());
    holding.set_value();
    while (handle.pools.sleep_for(std::chrono::hours(1))) {
    }
  });
  holding.get_future().wait();

  EXPECT_TRUE((*running)->quit(std::chrono::hours(1)));
  ASSERT_EQ(picked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto pick = picked.get();
  ASSERT_FALSE(pick);
  EXPECT_EQ(pick.error(), kPickerClosed);
  auto late = call("status", json::Object{});
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto refused = late.get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kQuitting);
  // A dialog asked for from now on is answered at once.
  std::optional<std::optional<platform::DialogChoice>> later;
  desktop.dialogs.open_files(
      [&](std::optional<platform::DialogChoice> choice) { later = std::move(choice); });
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
}

}  // namespace
}  // namespace nolvane::app
