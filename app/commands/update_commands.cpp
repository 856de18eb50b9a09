/*
 * Answers whether a newer version is offered, and installs it. Both paths copy the server name
 * under a short lock and make the request without it. install_update_body gathers the
 * configuration, the program's path and a restart function, and install_update_with carries out
 * the steps with whatever it is given.
 */
#include "app/commands/update_commands.h"

#include <optional>
#include <string>

#include "app/errors/error_path.h"
#include "app/state.h"
#include "app/updates/updates.h"

namespace nolvane::app {

CommandResult check_update_body(AppHandle& app, const CommandArgs&) {
  std::string server;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    server = lock->server;
  }
  auto offered = check_for_update(updater_config(app.version), server, app.state.relay_quitting());
  if (!offered) return unexpected(ui_error(offered.error()));
  UpdateInfo info{app.version, std::nullopt, std::nullopt};
  // An empty inner value means that the check worked and found nothing newer; available and notes
  // then stay unset.
  if (*offered) {
    info.available = (*offered)->version;
    info.notes = (*offered)->notes;
  }
  return update_info_row(info);
}

CommandResult install_update_with(AppHandle& app, const UpdateInstall& install) {
  std::string server;
  {
    CoreLock lock = lock_app_state(*app.state.core());
    if (!lock->running_agents.empty()) return unexpected(ui_error(kAgentAnsweringNoUpdate));
    server = lock->server;
  }
  if (install.config.public_key.empty()) return unexpected(ui_error(kUpdatesOff));
  auto offered = check_for_update(install.config, server, app.state.relay_quitting());
  if (!offered) return unexpected(ui_error(offered.error()));
  if (!*offered) return unexpected(ui_error(kNoNewerVersion));
  if (auto done = install_update_file(**offered, install.config, install.executable); !done)
    return unexpected(ui_error(std::string(kNotInstalledPrefix) + done.error()));
  // The new program is in place; a restart that fails leaves it for the next start.
  return unexpected(ui_error(install.restart()));
}

CommandResult install_update_body(AppHandle& app, const CommandArgs&) {
  UpdateInstall install;
  install.config = updater_config(app.version);
  // Without a key the path and the restart function stay unset. That holds because
  // install_update_with returns at its own key check before it uses either, and the agent check
  // still comes first.
  if (install.config.public_key.empty()) return install_update_with(app, install);
  auto executable = running_executable();
  if (!executable) return unexpected(ui_error(std::string(kNotInstalledPrefix) + executable.error()));
  install.executable = *executable;
  // Whatever this returns becomes the command's error in install_update_with, so a return means
  // that the restart did not happen.
  install.restart = [path = *executable] {
    auto arguments = own_arguments();
    if (!arguments) return arguments.error();
    return restart_into(path, *arguments);
  };
  return install_update_with(app, install);
}

}  // namespace nolvane::app
