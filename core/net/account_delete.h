// Deleting the account on the relay: one authorised HTTP call with the
// session of a fresh login. Blocks on the calling thread.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "core/net/error.h"

namespace nolvane::core::net {

class RelayClient;

// The relay's word for an account that is gone, in a 410's JSON `error`.
inline constexpr std::string_view kAccountWasDeleted = "the account was deleted";

// POST {server}/account/delete with "nolvane-protocol: 1" and the session as
// a bearer token, no body. Deleted: a 200, or a 410 whose JSON `error` is
// exactly kAccountWasDeleted (the relay's answer to a repeat on the same
// session), read from the status and the JSON alone. A call whose answer
// never came (cut, timed out) is sent once more on the same session before
// it fails with that second failure. Any other answer is check_http_answer's
// Refused "the server answered {status phrase}: {reason}".
[[nodiscard]] expected<void, NetError> delete_account_on_relay(RelayClient& client, std::string_view session);

}  // namespace nolvane::core::net
