// The new computer's side of linking to an account: the pairing connection
// to the computer in use, the SPAKE2 exchange, the hello, the account key,
// the first connection as its own identity, ready and done, one sync pass,
// and the history the computer in use left on the relay.
//
// Runs without the state lock, on the calling thread, with a client and a
// store of its own; nothing else touches them meanwhile.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/linking.h"
#include "core/ops/pairing_connection.h"

namespace nolvane::app::commands {

inline constexpr std::string_view kHistoryNotBroughtOver =
    "the history could not be brought over (this device is linked): ";

struct JoinOutcome {
  // The connected client after success, and after a failed history, which
  // leaves this computer linked.
  std::optional<core::net::RelayClient> client;
  std::optional<core::net::NetError> error;
};

// Failures up to the account message that end the pairing connection pass
// msg_linking_ended; sends and the wait for done are not converted. Every
// failure but the history's drops the client and its store.
JoinOutcome link_as_new_device(core::net::RelayClient client, const core::net::NewDeviceLink& link,
                               std::string_view name,
                               std::chrono::milliseconds frame_wait = core::net::kPairingFrameWait);

}  // namespace nolvane::app::commands
