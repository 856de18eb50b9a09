// The automatic-answer task, one of the background loop's steps, and its
// one relay step.
#pragma once

#include "app/support/app_handle.h"
#include "base/expected.h"
#include "core/answering/records.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::app {

void auto_answer_task(AppHandle& app);

}  // namespace nolvane::app

namespace nolvane::app::answering {

// The request written as JSON (a text that is not UTF-8 fails here), then
// sent as the relay's "request" with send_answer_request.
[[nodiscard]] expected<void, core::net::NetError> send_auto_request(
    core::net::RelayClient& client, const core::answering::AnswerRequest& request);

}  // namespace nolvane::app::answering
