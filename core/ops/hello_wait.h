// The computer in use waiting for a new computer's hello, one short call at
// a time: the new computer joins, the SPAKE2 exchange runs, and its sealed
// hello is opened and checked (also against the relay's directory). The
// phase lives in the OpenPairing, so a call that runs out of budget ends
// quietly and the next call goes on from there.
//
// The caller holds the client and its store for the whole call. A call
// reads the connection itself; whatever else arrives meanwhile goes through
// handle_notice into the event queue for its usual consumers.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/link/channel.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/pairing.h"

namespace nolvane::core::net {

// One call: the candidate once a hello has passed (then every later call
// gives it at once, without reading the connection), nothing when the
// budget ran out, or the error that ends the wait. A hello that does not open
// ends the pairing with "wrong code"; one that fails a check gets a sealed
// refusal carrying the check's text, the pairing is ended, and the call fails
// Refused with that text.
[[nodiscard]] expected<std::optional<NewDeviceCandidate>, NetError> await_new_device_hello(
    RelayClient& client, OpenPairing& pairing, std::chrono::steady_clock::duration budget);

// Tells the new computer why (sealed, when there is a channel), ends the
// pairing, and gives Refused with the reason; both sends' failures are
// dropped.
NetError refuse_new_device(RelayClient& client, std::string_view pairing, std::string_view attempt,
                           link::LinkChannel* channel, std::string reason);

}  // namespace nolvane::core::net
