#include "app/shell/startup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>

#include "app/agents/claude_plugin.h"
#include "app/commands/attachments.h"
#include "app/errors/wiring.h"
#include "app/loop/background_loop.h"
#include "app/report_hook.h"
#include "app/settings_file.h"
#include "app/shell/window_events.h"
#include "base/encoding.h"
#include "base/unicode.h"
#include "core/agent/run_values.h"
#include "crypto/hash.h"

#ifndef NOLVANE_VERSION
#define NOLVANE_VERSION "0.1.0"
#endif

namespace nolvane::app {

namespace {

constexpr std::size_t kConfigStack = 8u << 20;  // 8 MiB

struct ConfigJob {
  const std::function<BuiltInConfig()>* build;
  std::optional<BuiltInConfig> result;
  std::string failure;
};

void* run_config_job(void* raw) {
  auto* job = static_cast<ConfigJob*>(raw);
  pthread_setname_np(pthread_self(), "nolvane-config");
  try {
    job->result = (*job->build)();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "an unknown fault";
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> refuse_dev_variables() {
  for (const char* name : {"NOLVANE_DEV_PROFILE", "NOLVANE_DEV_TEST_LOGIN"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value))
      return std::string(name) + " works only in development builds; unset it to start nolvane";
  }
  return std::nullopt;
}

BuiltInConfig built_in_config() {
  BuiltInConfig config;
  config.version = NOLVANE_VERSION;
  return config;
}

expected<BuiltInConfig, std::string> build_configuration_on_big_stack(
    const std::function<BuiltInConfig()>& build) {
  ConfigJob job{&build, std::nullopt, {}};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0)
    return unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_t thread;
  const bool made = pthread_attr_setstacksize(&attr, kConfigStack) == 0 &&
                    pthread_create(&thread, &attr, run_config_job, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!made) return unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  if (!job.result)
    return unexpected("building the built-in configuration panicked during creation: " + job.failure);
  return std::move(*job.result);
}

expected<std::filesystem::path, std::string> app_data_folder(std::string_view application_id) {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  // The base directory rules ignore a relative XDG_DATA_HOME.
  if (xdg && *xdg == '/') return std::filesystem::path(xdg) / application_id;
  const char* home = std::getenv("HOME");
  if (!home || *home != '/')
    return unexpected(std::string("the app's data folder is unknown: HOME is not set"));
  return std::filesystem::path(home) / ".local" / "share" / application_id;
}

std::string instance_id(std::string_view application_id, const std::filesystem::path& profile) {
  std::error_code ec;
  std::filesystem::path resolved =
      std::filesystem::weakly_canonical(std::filesystem::absolute(profile, ec), ec);
  if (ec) resolved = std::filesystem::absolute(profile, ec).lexically_normal();
  if (resolved.filename().empty() && resolved.has_relative_path()) resolved = resolved.parent_path();
  // 64 bits of the path's hash tell a person's few profiles apart; the
  // letter keeps the part from starting with a digit, which ids refuse.
  const Bytes digest = crypto::sha256(to_bytes(resolved.native()));
  return std::string(application_id) + ".p" + hex_encode(BytesView(digest).first(8));
}

expected<ProfileLock, std::string> ProfileLock::take(const std::filesystem::path& profile) {
  const auto path = profile / "nolvane.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected("the profile lock could not be taken: " + std::string(std::strerror(errno)));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) return unexpected(std::string(kAlreadyRunning));
    return unexpected("the profile lock could not be taken: " + std::string(std::strerror(error)));
  }
  return ProfileLock(fd);
}

ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) ::close(fd_);
}

RunningApp::~RunningApp() {
  // A start refused half-way never connected it, and must not remove the running one's.
  if (error_path) {
    error_path->set_event_sink(nullptr);
    hook::set_report_error({});
    hook::set_readable_error_text({});
  }
  if (kept_errors) kept_errors->set_flush_runner({}, {});
  // The pools go first: their tasks use the handle and the state.
  pools.reset();
}

bool end_tasks(AppHandle& app, std::chrono::milliseconds wait) {
  // A command waiting for a dialog would otherwise wait for ever.
  app.platform.dialogs.close_all();
  // Likewise a read or save of a key waiting on the keyring's prompt.
  app.state.store_keys().end_waits();
  provider_secrets(app).end_waits();
  // And a wait on a relay that stopped answering: the tasks in it end now,
  // their posts left in the outbox for the next start.
  app.state.end_relay_waits();
  if (app.pools.stop_within(wait)) return true;
  spdlog::warn("quitting while a task still runs");
  return false;
}

bool RunningApp::quit(std::chrono::milliseconds wait) {
  if (!pools) return true;
  if (!handle) return pools->stop_within(wait);
  return end_tasks(*handle, wait);
}

expected<std::unique_ptr<RunningApp>, std::string> start(const StartPlatform& platform,
                                                         StartOptions options) {
  // A child that closes its end of a pipe early (the Claude Code tool
  // refusing its prompt) gives EPIPE, never the end of the app.
  ::signal(SIGPIPE, SIG_IGN);
  auto running = std::make_unique<RunningApp>();
  RunningApp* app = running.get();

  // The tray comes before the state; its handlers find the handle once it exists.
  NV_TRY_VOID(platform.tray.build(tray_menu([app] { return app->handle.get(); }, platform.window)));

  if (options.data_folder.empty()) {
    NV_TRY(options.data_folder, app_data_folder(kApplicationId));
  }
  const auto profile = profile_folder(options.data_folder);
  NV_TRY_VOID(make_data_folder(profile));
  NV_TRY(auto lock, ProfileLock::take(profile));
  app->lock.emplace(std::move(lock));
  // With the lock, no other process runs on this profile: a run folder left
  // by one that died mid-run goes now, tool file and secrets with it,
  // rather than at the next agent run.
  core::agent::remove_left_run_folders(agent_runs_folder(profile), core::agent::LeftRunFolders::all);
  // An update brings a new tool server for the plug-in Claude Code has.
  if (auto refreshed = refresh_claude_plugin(profile); !refreshed)
    spdlog::warn("the Claude Code plugin could not be brought up to date: {}", refreshed.error());

  app->state = AppState::create(profile, *options.keys, options.state);
  app->pools = std::make_unique<TaskPools>();
  app->handle = std::make_unique<AppHandle>(
      AppHandle{*app->state,
                {platform.window, platform.notifier, platform.dialogs, platform.opener, platform.events},
                *app->pools,
                options.version.empty() ? std::string(NOLVANE_VERSION) : options.version,
                detect_picture_kind});

  ErrorPath& path = options.error_path ? *options.error_path : process_error_path();
  KeptErrors& kept = options.kept_errors ? *options.kept_errors : process_kept_errors();
  connect_error_path(*app->state, path, kept);
  path.set_event_sink(&platform.events);
  app->error_path = &path;
  // Errors met on the window's thread (this one) are flushed to the store by a task.
  kept.set_flush_runner(std::this_thread::get_id(), [pools = app->pools.get()](std::function<void()> flush) {
    pools->spawn(std::move(flush));
  });
  app->kept_errors = &kept;

  if (options.start_update_task) {
    UpdateTimer* timer = options.update_timer;
    if (!timer) {
      app->pool_timer = std::make_unique<PoolUpdateTimer>(*app->pools);
      timer = app->pool_timer.get();
    }
    spawn_update_task(*app->handle, *timer);
  }
  if (options.start_background_loop) {
    LoopOptions loop;
    loop.clock = options.state.clock;
    start_background_loop(*app->handle, std::move(loop));
  }
  spdlog::info("nolvane {} started", app->handle->version);
  return running;
}

}  // namespace nolvane::app
