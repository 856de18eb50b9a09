// The automatic-answer task (auto_answer_task, declared with the loop's
// steps) and its one relay step.
#pragma once

#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::app::answering {

// Checks the account key, the request and its ids, writes and seals it as
// the account's person data and sends it as "request".
[[nodiscard]] expected<void, core::net::NetError> send_auto_request(
    core::net::RelayClient& client, const core::answering::AnswerRequest& request);

}  // namespace nolvane::app::answering
