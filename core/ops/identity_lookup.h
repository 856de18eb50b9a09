// Confirming room members through the relay's directory ("lookup"): a
// member counts once its signature key is the directory's and the vouch of
// its person's account key checks out. The first sight of a person pins the
// account key and nickname; a different key later is recorded as a change
// for the user to accept, never trusted in its place.
//
// Both calls hold the client and its store for their whole run and send one
// look-up at a time. Each store write is its own transaction: what was
// written for earlier members stays when a later one ends the call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// One member as the room's group shows it: identity and signature key.
using MemberKey = std::pair<std::string, Bytes>;

// Looks up each identity once (the first member with it counts) and puts
// every confirmed one into client.vouched_keys; gives how many this call
// confirmed. Not confirmed, and the call goes on: a refused look-up, a
// directory key other than the member's (nothing written), a trusted room
// stating another fingerprint for the person (each such room's roles marked
// failed), a vouch or nickname that does not check out. A pinned key other
// than the directory's is recorded as a key change before the vouch is
// checked; a member confirmed under that key is noted as an unaccepted
// device and enters vouched_keys marked not accepted. Ends the call:
// a failed request, Unexpected "the directory answer for {} is missing a
// key", "not an identity: {}", a store failure (remember_person's refusals
// among them).
[[nodiscard]] expected<std::uint64_t, NetError> look_up_identity(RelayClient& client,
                                                                 const std::vector<MemberKey>& members);

// Checks one identity that asks back into a room, trusting only a key
// pinned here before: nothing when it is confirmed (its directory key then
// in vouched_keys), else the reason it is not. Without a pinned key nothing
// is sent. A differing account key is recorded as a key change and refused.
// Request and store failures are the NetError.
[[nodiscard]] expected<std::optional<std::string>, NetError> look_up_rejoin_identity(
    RelayClient& client, std::string_view identity);

}  // namespace nolvane::core::net
