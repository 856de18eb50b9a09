// Writing an agent's answer to an answer request: how the request ended,
// sealed and signed as person data with the account key, sent as "answer".
// Only the person's own devices can open it.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/answering/fields.h"
#include "core/answering/request_answer.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

using answering::check_plain_id;

// Checks, in this order, the store's account key, the outcome and the
// request id ("the request id"), then seals the outcome as person data and
// sends {request, answer}. Writes nothing here, so it may be repeated.
[[nodiscard]] expected<void, NetError> write_request_answer(RelayClient& client, std::string_view request,
                                                            const answering::RequestAnswer& answer);

}  // namespace nolvane::core::net
