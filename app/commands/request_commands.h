// The two commands of answer requests: asking one of the account's agents
// to answer picked messages (request_answer), and what became of such a
// request (answer_request_status). Neither changes local data; every error
// text has passed ui_error.
#pragma once

#include "app/support/app_handle.h"
#include "app/support/command_context.h"

namespace nolvane::app::answering {

inline constexpr std::size_t kMaxRequestMessages = 50;

// The mode and the list are checked before the lock, which waits out a
// client lent to a short job (lock_when_idle_within); then it connects,
// seals the request and sends it. Answers the new request id.
CommandResult request_answer_body(AppHandle& app, const CommandArgs& args);
// Never connects: without a live connection the relay client's text.
CommandResult answer_request_status_body(AppHandle& app, const CommandArgs& args);

}  // namespace nolvane::app::answering
