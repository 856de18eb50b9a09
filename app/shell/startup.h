// Start-up and shut-down of the app, without GTK: app/shell/main.cpp (with the
// GTK window, tray and services) and the test host (with recording ones)
// both go through here.
//
// The order, as main follows it:
//   1. refuse_dev_variables(): a development variable set ends the process
//      with kStartFailed and the text on standard error.
//   2. build_configuration_on_big_stack(): the built-in configuration on a
//      named thread with an 8 MiB stack; the main thread waits for it.
//   3. Build the window "main" from the configuration (the shell's part).
//   4. start(): the tray, the data and profile folders, the profile lock,
//      AppState, the error path (its report hooks and the window's sink),
//      the update task and the background loop, in that order. An error
//      is fatal (kStartFailed); a store that does not open is not.
//   5. Run the event loop until the tray's "Quit nolvane" (status 0), then
//      RunningApp::quit: the tasks are waited for a bounded time; when they
//      ended the RunningApp is dropped, otherwise the process ends without.
// start() runs on the main thread once; the RunningApp lives until the event
// loop has ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/errors/error_path.h"
#include "app/errors/kept_errors.h"
#include "app/state.h"
#include "app/store_key.h"
#include "app/support/app_handle.h"
#include "app/support/dispatch_pools.h"
#include "app/updates/updates.h"
#include "base/expected.h"
#include "platform/tray.h"

namespace nolvane::app {

inline constexpr int kStartFailed = 101;
inline constexpr std::string_view kApplicationId = "org.nolvane.Nolvane";
inline constexpr std::string_view kAlreadyRunning = "nolvane is already running with this profile";

// The first development variable that is set (an empty value counts; a value
// that is not valid UTF-8 is ignored): "{NAME} works only in development
// builds; unset it to start nolvane". NOLVANE_DEV_PROFILE is checked first.
std::optional<std::string> refuse_dev_variables();

// What the shell needs before any window exists.
struct BuiltInConfig {
  std::string application_id{kApplicationId};
  std::string title = "nolvane";
  int width = 1200;
  int height = 800;
  int min_width = 720;
  int min_height = 480;
  std::string version;  // the running version
};
BuiltInConfig built_in_config();

// Runs `build` on a new thread named "nolvane-config" with an 8 MiB stack and
// waits for it. Errors: "unable to create thread with 8MiB stack", or
// "building the built-in configuration panicked during creation: {}" when
// `build` throws.
[[nodiscard]] expected<BuiltInConfig, std::string> build_configuration_on_big_stack(
    const std::function<BuiltInConfig()>& build = built_in_config);

// $XDG_DATA_HOME/<id>, or ~/.local/share/<id> when it is unset or not
// absolute; "the app's data folder is unknown: {}" without a home.
[[nodiscard]] expected<std::filesystem::path, std::string> app_data_folder(std::string_view application_id);

// The id the window's single instance goes by: the application id with a
// part for the profile folder, so a second launch on the same profile
// finds the running window while another profile runs beside it. The folder
// counts as the system resolves it (symbolic links, "." and ".." parts and
// a final "/" give the same id), also before it exists.
std::string instance_id(std::string_view application_id, const std::filesystem::path& profile);

// An exclusive flock on "nolvane.lock" in the profile folder, held until
// dropped (or the process ends). Another holder gives kAlreadyRunning.
class ProfileLock {
 public:
  [[nodiscard]] static expected<ProfileLock, std::string> take(const std::filesystem::path& profile);
  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&&) = delete;
  ~ProfileLock();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The desktop as start() receives it; all must outlive the RunningApp.
struct StartPlatform {
  platform::Window& window;
  platform::Tray& tray;
  platform::Notifier& notifier;
  platform::Dialogs& dialogs;
  platform::Opener& opener;
  platform::EventSink& events;
};

struct StartOptions {
  // The application data folder; app_data_folder(kApplicationId) when empty.
  std::filesystem::path data_folder;
  std::string version;
  StoreKeySource* keys = nullptr;  // required
  AppStateOptions state;
  // The update task's waits; the task pool's stop signal when null.
  UpdateTimer* update_timer = nullptr;
  bool start_update_task = true;
  // The background loop, started once on the task pool over the state's
  // clock; tests that drive cycles themselves leave it off.
  bool start_background_loop = true;
  // The error path background errors take (scrubbed, kept, emitted as
  // "error"); the process's own when null. Tests bring their own, since
  // a kept list binds to the first store it is given.
  ErrorPath* error_path = nullptr;
  KeptErrors* kept_errors = nullptr;
};

// How long quitting waits for running commands and the background loop to
// finish their step (a store write, a relay request) before the process ends
// without them.
inline constexpr std::chrono::milliseconds kQuitWait{3000};

// What the quit does to the app's tasks: open dialogs are answered "closed",
// key reads waiting on the keyring's prompt and relay waits end, no command
// starts any more, and the running tasks get up to `wait` to end. True when
// they all did; false when some still run.
[[nodiscard]] bool end_tasks(AppHandle& app, std::chrono::milliseconds wait = kQuitWait);

// Everything start() brought up, torn down in reverse order when dropped.
struct RunningApp {
  std::optional<ProfileLock> lock;
  std::unique_ptr<AppState> state;
  std::unique_ptr<TaskPools> pools;
  std::unique_ptr<PoolUpdateTimer> pool_timer;
  std::unique_ptr<AppHandle> handle;
  ErrorPath* error_path = nullptr;    // set once the error path is connected
  KeptErrors* kept_errors = nullptr;  // likewise
  ~RunningApp();

  // On the main thread once the event loop has ended: end_tasks. True when
  // the tasks all ended and the RunningApp may be dropped; false when some
  // still run, and the process must end without dropping it (it would wait
  // for them).
  [[nodiscard]] bool quit(std::chrono::milliseconds wait = kQuitWait);
};

// Steps 4 of the order above. Errors: the tray's, "the app's data folder is
// unknown: {}", make_data_folder's, kAlreadyRunning, "the profile lock
// could not be taken: {}".
[[nodiscard]] expected<std::unique_ptr<RunningApp>, std::string> start(const StartPlatform& platform,
                                                                       StartOptions options);

}  // namespace nolvane::app
