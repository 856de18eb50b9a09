// The nolvane desktop program: refuses the development-only variables, then
// runs the GTK shell with the embedded front end. The window's commands reach
// the back end through one dispatch function.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "app/embedded_files.h"
#include "app/settings_file.h"
#include "app/state.h"
#include "app/store_key.h"
#include "base/json.h"
#include "base/unicode.h"
#include "core/records/names.h"
#include "platform/linux/gtk/shell.h"
#include "platform/linux/secret_service.h"

namespace nolvane::app {
namespace {

namespace gtk = platform::gtk;

// The per-user data folder is named after it; it is also the D-Bus name of the
// running instance, which a second launch activates.
constexpr const char* kApplicationId = "dev.nolvane.Nolvane";
constexpr int kStartFailed = 101;

// Set (even to an empty text) they would point a release build at test
// profiles or sign-ins; a value that is not valid UTF-8 counts as unset.
std::optional<std::string> refused_dev_variable() {
  for (const char* name : {"NOLVANE_DEV_PROFILE", "NOLVANE_DEV_TEST_LOGIN"}) {
    const char* value = std::getenv(name);
    if (value && is_valid_utf8(value)) {
      return std::string(name) + " works only in development builds; unset it to start nolvane";
    }
  }
  return std::nullopt;
}

std::filesystem::path data_folder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::filesystem::path base;
  if (xdg && *xdg == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    base = std::filesystem::path(home ? home : "") / ".local" / "share";
  }
  return base / kApplicationId;
}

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

// Stands in for the command dispatcher until it lands: the in-place
// suggest_digits and notifications_available, "not built yet" for status
// (answered from another thread, as task-pool commands are), and the
// shell's text for any other name.
void dispatch(AppState* state, const std::string& cmd, gtk::Answer answer) {
  if (cmd == "suggest_digits") return answer.ok(json::quote(core::records::make_nickname_digits()));
  if (cmd == "notifications_available") {
    return answer.ok(state && !state->notifications_work.load() ? "false" : "true");
  }
  if (cmd == "status") {
    std::thread([answer = std::move(answer), cmd] { answer.fail(cmd + " is not built yet"); }).detach();
    return;
  }
  answer.fail("no command named " + cmd);
}

struct Program {
  std::unique_ptr<AppState> state;
  std::unique_ptr<CredentialStoreKey> keys;
  gtk::Shell* shell = nullptr;

  void refresh_title() {
    std::uint32_t unread = state ? state->unread.load() : 0;
    shell->window().set_title(unread == 0 ? "nolvane"
                                          : "nolvane \u2014 " + std::to_string(unread) + " unread");
  }

  void set_focus(bool focused) {
    if (!state) return;
    {
      std::lock_guard lock(state->window_mutex);
      state->window.window_focused = focused;
    }
    if (focused) {
      state->unread.store(0);
      refresh_title();
    }
  }

  // Once per run, and once ever through "trayNoticeShown".
  void show_tray_notice_once() {
    if (!state || state->tray_notice_shown.exchange(true)) return;
    auto shown = read_app_setting_tray_notice(state->profile());
    if (shown && *shown) return;
    if (auto written = write_app_setting_tray_notice(state->profile()); !written) {
      shell->events().emit("error",
                           json::quote("the tray notice could not be remembered: " + written.error()));
    }
    std::thread([this] {
      bool ok =
          shell->notifier().show("nolvane", "nolvane keeps running in the tray; quit it from the tray menu.");
      state->notifications_work.store(ok);
    }).detach();
  }

  void hide_main_window() {
    set_focus(false);
    shell->window().hide();
    show_tray_notice_once();
  }
};

int run(int argc, char** argv) {
  if (auto refused = refused_dev_variable()) {
    std::fprintf(stderr, "%s\n", refused->c_str());
    return kStartFailed;
  }
  const char* log = std::getenv("NOLVANE_LOG");
  const bool debug = log && std::string_view(log) == "debug";
  const char* probe = std::getenv("NOLVANE_DEBUG_IMAGE_PROBE");

  Program program;
  gtk::ShellHooks hooks;
  hooks.application_id = kApplicationId;
  hooks.policy = std::string(kContentSecurityPolicy);
  hooks.debug_log = debug;
  hooks.debug_image_probe = probe ? probe : "";
  hooks.serve = [debug](std::string_view path) { return serve(path, debug); };
  hooks.dispatch = [&program](std::string cmd, std::string, gtk::Answer answer) {
    dispatch(program.state.get(), cmd, std::move(answer));
  };
  hooks.on_ready = [&program]() -> std::optional<std::string> {
    std::filesystem::path profile = profile_folder(data_folder());
    if (auto made = make_data_folder(profile); !made) return made.error();
    program.keys = std::make_unique<CredentialStoreKey>(platform::secret_service());
    program.state = AppState::create(profile, *program.keys);
    return std::nullopt;
  };
  hooks.on_close = [&program] { program.hide_main_window(); };
  hooks.on_focus = [&program](bool focused) { program.set_focus(focused); };
  hooks.on_drop = [&program](std::vector<std::string>) {
    program.shell->events().emit("error", json::quote("open a room first, then drop the files there"));
  };

  gtk::Shell shell(std::move(hooks));
  program.shell = &shell;
  return shell.run(argc, argv);
}

}  // namespace
}  // namespace nolvane::app

int main(int argc, char** argv) { return nolvane::app::run(argc, argv); }
