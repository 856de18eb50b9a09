// The nolvane desktop program: refuses the development-only variables, builds
// the configuration on a big stack, then runs the GTK shell with the embedded
// front end. start() brings the app up once the window exists; the page's
// commands go to the dispatcher and the window's events to window_events.
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/settings_file.h"
#include "app/shell/dispatch.h"
#include "app/shell/embedded_files.h"
#include "app/shell/startup.h"
#include "app/shell/window_events.h"
#include "app/store_key.h"
#include "base/json.h"
#include "base/json_script.h"
#include "platform/linux/gtk/shell.h"
#include "platform/linux/secret_service.h"

namespace nolvane::app {
namespace {

namespace gtk = platform::gtk;

gtk::ServedFile serve(std::string_view path, bool debug) {
  Lookup found = find_embedded(embedded_files(), path);
  if (found.fell_back && debug) {
    std::fprintf(stderr, "nolvane: %.*s is not an embedded file; serving the entry page\n",
                 static_cast<int>(path.size()), path.data());
  }
  gtk::ServedFile out;
  if (!found.file) return out;
  auto body = decompress(*found.file);
  if (!body) {
    std::fprintf(stderr, "nolvane: %s\n", body.error().c_str());
    return out;
  }
  out.body = std::move(*body);
  out.content_type = std::string(found.file->content_type);
  out.with_policy = carries_policy(*found.file);
  return out;
}

void answer_command(AppHandle* handle, const std::string& cmd, const std::string& args_json,
                    gtk::Answer answer) {
  auto done = [answer = std::move(answer)](CommandResult result) {
    if (result)
      answer.ok(std::move(*result).text());
    else
      answer.fail(result.error());
  };
  // Commands arrive only after start-up, which made the handle; a page that
  // outruns it hears the shell's refusal rather than nothing.
  if (!handle) return done(unexpected(std::string("nolvane is still starting")));
  auto args = json::parse_script_text(args_json);
  if (!args) return done(unexpected(argument_text(cmd, "args", "object")));
  dispatch(*handle, cmd, *args, std::move(done));
}

int run(int argc, char** argv) {
  spdlog::set_default_logger(spdlog::stderr_color_mt("nolvane"));
  if (auto refused = refuse_dev_variables()) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return kStartFailed;
  }
  auto config = build_configuration_on_big_stack();
  if (!config) {
    std::fprintf(stderr, "%s\n", config.error().c_str());
    return kStartFailed;
  }
  const char* log = std::getenv("NOLVANE_LOG");
  const bool debug = log && std::string_view(log) == "debug";
  const char* probe = std::getenv("NOLVANE_DEBUG_IMAGE_PROBE");

  CredentialStoreKey keys(platform::secret_service());
  // Dropped before the shell, whose window and services it uses.
  std::unique_ptr<RunningApp> running;
  gtk::Shell* shell = nullptr;

  gtk::ShellHooks hooks;
  // The profile folder is known before the window: one instance runs per profile.
  auto data_folder = app_data_folder(config->application_id);
  if (!data_folder) {
    std::fprintf(stderr, "%s\n", data_folder.error().c_str());
    return kStartFailed;
  }
  hooks.application_id = instance_id(config->application_id, profile_folder(*data_folder));
  hooks.desktop_id = config->application_id;
  hooks.title = config->title;
  hooks.width = config->width;
  hooks.height = config->height;
  hooks.min_width = config->min_width;
  hooks.min_height = config->min_height;
  hooks.policy = std::string(kContentSecurityPolicy);
  hooks.debug_log = debug;
  hooks.debug_image_probe = probe ? probe : "";
  hooks.serve = [debug](std::string_view path) { return serve(path, debug); };
  hooks.dispatch = [&running](std::string cmd, std::string args_json, gtk::Answer answer) {
    answer_command(running ? running->handle.get() : nullptr, cmd, args_json, std::move(answer));
  };
  hooks.on_ready = [&]() -> std::optional<std::string> {
    StartOptions options;
    options.data_folder = *data_folder;
    options.version = config->version;
    options.keys = &keys;
    auto started = start(StartPlatform{shell->window(), shell->tray(), shell->notifier(), shell->dialogs(),
                                       shell->opener(), shell->events()},
                         std::move(options));
    if (!started) return started.error();
    running = std::move(*started);
    return std::nullopt;
  };
  auto on_event = [&running](WindowEvent event) {
    if (running) on_window_event(*running->handle, event);
  };
  hooks.on_close = [on_event](bool tray_host) {
    on_event({WindowEvent::Kind::CloseRequested, {}, tray_host});
  };
  hooks.on_focus = [on_event](bool focused) {
    on_event({focused ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused, {}});
  };
  hooks.on_drop = [on_event](std::vector<std::string> paths) {
    on_event({WindowEvent::Kind::FilesDropped, {paths.begin(), paths.end()}});
  };

  // The shell takes SIGTERM through GLib; a keyring that hangs during
  // start-up, on this thread, must not hold it.
  platform::end_keyring_waits_on_sigterm();
  gtk::Shell gtk_shell(std::move(hooks));
  shell = &gtk_shell;
  const int status = gtk_shell.run(argc, argv);
  const bool ended = !running || running->quit();
  gtk_shell.close_main_thread();
  if (!ended) {
    // A task still runs and would be waited for by every destructor from
    // here; the profile lock and the window go with the process.
    spdlog::shutdown();
    std::fflush(nullptr);
    std::_Exit(status);
  }
  running.reset();
  return status;
}

}  // namespace
}  // namespace nolvane::app

int main(int argc, char** argv) { return nolvane::app::run(argc, argv); }
