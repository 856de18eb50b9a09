// The commands of the review of answer drafts: the list of the drafts that
// wait (`drafts`), throwing one away for the whole account
// (`discard_draft`) and posting one as the agent's reviewed answer
// (`send_draft`). Only the computer the relay lets remove a draft posts it;
// the reviewed words are kept before the relay is told, so a failure after
// that is finished under the same post id.
#pragma once

#include <string>
#include <string_view>

#include "app/state.h"
#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::answering {

inline constexpr std::string_view kDraftGone = "this draft is no longer here";

// "the discard could not be remembered: {}" with the store error, made
// readable like every failed relay command (connection_up cleared first
// when the client needs a new connection).
std::string discard_error(CoreState& state, std::string_view cause);

CommandResult drafts_body(AppHandle& app, const CommandArgs& args);
CommandResult discard_draft_body(AppHandle& app, const CommandArgs& args);
CommandResult send_draft_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::answering
