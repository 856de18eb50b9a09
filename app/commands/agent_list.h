// The agents screen's list: one row per agent record that is not deleted,
// joined with what this computer knows of the agent (the computers that run
// it, its session here, whether its setup here reaches something private).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/rows/agent_rows.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"
#include "base/expected.h"
#include "core/answering/records.h"
#include "core/store/store.h"

namespace nolvane::app::agents {

// The labels of the computers that run the agent as far as this store
// knows: this one when the agent's store file is here, and the device part
// of every room member that is this agent of this person. Labels alike are
// shown whole.
[[nodiscard]] expected<std::vector<std::string>, std::string> agent_computers(
    const core::store::Store& store, std::string_view person, std::string_view agent,
    std::string_view device_part, const std::filesystem::path& profile);
// The same for each of `agents` (in that order), reading every room's
// members once rather than once for each agent.
[[nodiscard]] expected<std::vector<std::vector<std::string>>, std::string> agents_computers(
    const core::store::Store& store, std::string_view person, const std::vector<std::string>& agents,
    std::string_view device_part, const std::filesystem::path& profile);

// One answer draft as the screens show it: "your agent" for an agent
// without a live record, "this room" for a room without a name, and whether
// the agent still sits in the room.
[[nodiscard]] expected<rows::DraftView, std::string> draft_view(const core::store::Store& store,
                                                                const core::answering::Draft& draft);

CommandResult agents_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::agents
