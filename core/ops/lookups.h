// Running a store operation that must trust members' signature keys while
// the relay's directory can only be asked between store calls: the
// operation checks each (identity, key) pair against the client's vouched
// keys and notes the ones it does not know; when it fails, those are looked
// up and the operation runs again, at most three times in all.
//
// Holds the client and its store for the whole call; one task at a time.
#pragma once

#include <functional>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/identity_lookup.h"
#include "core/rooms/groups.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

inline constexpr int kLookUpAttempts = 3;

// True when vouched_keys holds exactly this key for the identity (accepted
// or not: a device confirmed under an unaccepted account key may still be
// followed in a room); false for another key. An identity vouched_keys does
// not hold is false and appended to `unknown`, every time it is asked about.
rooms::SeenPairCheck seen_pair_check(const RelayClient& client, std::vector<MemberKey>& unknown);

// One attempt of the store operation with the check it must use.
using CheckedStoreOp = std::function<expected<void, store::StoreError>(const rooms::SeenPairCheck&)>;

// Runs `op` with a fresh list of unknown pairs per attempt. A failure with
// no unknown pair, or the third failure, is the outcome (NetError::store);
// otherwise the pairs go to look_up_identity, whose failure is the outcome,
// and which must confirm at least one pair for another attempt (else the
// operation's failure stands). Callers keep the operation's result through
// the lambda's captures.
[[nodiscard]] expected<void, NetError> look_up_and_retry(RelayClient& client, const CheckedStoreOp& op);

}  // namespace nolvane::core::net
