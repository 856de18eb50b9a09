// The command bodies of the agent runner's side: the preview of an outside
// agent's request line (in place) and the Claude Code plug-in's install and
// removal (tasks; each tool run goes to the blocking pool).
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app {

CommandResult outside_request_preview_body(AppHandle& app, const CommandArgs& args);
CommandResult install_for_claude_code_body(AppHandle& app, const CommandArgs& args);
CommandResult remove_from_claude_code_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app
