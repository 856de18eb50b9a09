#include "core/net/member_steps.h"

namespace nolvane::core::net {

// Not acted on yet: the rejoin stays listed by the relay.
expected<void, NetError> act_on_rejoin(RelayClient&, std::string_view, const std::vector<std::string>&,
                                       SyncReport&) {
  return {};
}

}  // namespace nolvane::core::net
