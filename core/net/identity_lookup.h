// Looking an identity up in the relay's directory ("lookup") for a device
// that asks to come back into a room or is to be given a fresh leaf: only an
// account key already pinned on this device is trusted.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Nothing when the identity is confirmed (its signature key is then in the
// client's vouched_keys), else the reason it is not; a failed request or
// store step is the NetError. A person whose key is not pinned gets "{}'s
// account key is not pinned on this device; not adding a rejoin" and no
// request is sent.
[[nodiscard]] expected<std::optional<std::string>, NetError> look_up_rejoin_identity(
    RelayClient& client, std::string_view identity);

}  // namespace nolvane::core::net
