#include <algorithm>

#include "core/net/member_steps.h"
#include "core/net/own_identity.h"
#include "core/net/store_adapter.h"

namespace nolvane::core::net {

// Removals are not committed yet; only this device's own removal is told.
expected<bool, NetError> carry_removal(RelayClient& client, std::string_view,
                                       const std::vector<std::string>& removals, SyncReport&) {
  NV_TRY(store::Store * store, store_of(client, "carrying out a removal"));
  NV_TRY(store::OwnIdentity own, require_own_identity(*store));
  return std::ranges::find(removals, own.identity) != removals.end();
}

}  // namespace nolvane::core::net
