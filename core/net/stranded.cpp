#include "core/net/member_steps.h"

namespace nolvane::core::net {

// Not acted on yet: the member stays listed by the relay.
expected<void, NetError> readd_stranded_member(RelayClient&, std::string_view,
                                               const std::vector<std::string>&, SyncReport&) {
  return {};
}

}  // namespace nolvane::core::net
