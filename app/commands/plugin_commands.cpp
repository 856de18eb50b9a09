/*
 * Passes command arguments to the agent library and the plug-in installer, and turns their results
 * into replies or command failures.
 */
#include "app/commands/plugin_commands.h"

#include "app/agents/claude_plugin.h"
#include "app/state.h"
#include "app/support/guards.h"
#include "core/agent/outside_lines.h"
#include "core/agent/providers.h"

namespace nolvane::app {

// Works from the line alone, without the app's state. A line that cannot be parsed fails with the
// parser's own error.
CommandResult outside_request_preview_body(AppHandle&, const CommandArgs& args) {
  auto request = core::agent::parse_outside_request_line(args.string("line"));
  if (!request) return commands::command_failure(request.error());
  std::string out;
  // This is already JSON text, hence Reply::written instead of a value.
  core::agent::append_json(out, core::agent::make_outside_request_preview(*request));
  return Reply::written(std::move(out));
}

// Installing needs the profile as well as the pools; removal takes only the pools.
CommandResult install_for_claude_code_body(AppHandle& app, const CommandArgs&) {
  auto answer = install_for_claude_code(app.pools, app.state.profile());
  if (!answer) return commands::command_failure(answer.error());
  return Reply(json::Value(std::move(*answer)));
}

CommandResult remove_from_claude_code_body(AppHandle& app, const CommandArgs&) {
  auto answer = remove_from_claude_code(app.pools);
  if (!answer) return commands::command_failure(answer.error());
  return Reply(json::Value(std::move(*answer)));
}

}  // namespace nolvane::app
