// The Test of an agent's setup on this computer: one run on a fixed prompt,
// under the agent's running mark, the lock released for the run; a pass is
// written as testPassed only when the setup stayed the tested one.
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::agents {

inline constexpr std::string_view kFolderPrompt =
    "Look at your first folder and say in two sentences what it holds. Name the files you read.";
inline constexpr std::string_view kNoFolderPrompt = "Say in one sentence that you have no folders.";

CommandResult test_agent_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
