// Which identity a relay client's store belongs to, in the relay layer's
// error type: the own identity row, its person, and whether it is an agent.
//
// Each reads the store once on the caller's task; nothing is kept.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "base/expected.h"
#include "core/net/error.h"
#include "core/store/types.h"

namespace nolvane::core::store {
class Store;
}

namespace nolvane::core::net {

class RelayClient;

// The person part of an identity: everything before the first "/", not
// examined further (a view into `identity`). Without "/": Unexpected
// "not an identity: {}".
[[nodiscard]] std::expected<std::string_view, NetError> split_identity(std::string_view identity);

// The own identity and its signature public key. A store failure is
// NetError::Store; no identity is Message "this store has no identity yet;
// make one before connecting".
[[nodiscard]] expected<store::OwnIdentity, NetError> require_own_identity(const store::Store& store);

// The person part of the own identity (before the first "/"); an identity
// without "/" is Unexpected "not an identity: {}". Errors as above.
[[nodiscard]] expected<std::string, NetError> own_person(const store::Store& store);
[[nodiscard]] expected<std::string, NetError> own_person(RelayClient& client);

// True only for an own identity of the agent form; a device identity, and an
// identity that does not read at all, give false. Errors as above.
[[nodiscard]] expected<bool, NetError> own_identity_is_agent(const store::Store& store);
[[nodiscard]] expected<bool, NetError> own_identity_is_agent(RelayClient& client);

}  // namespace nolvane::core::net
