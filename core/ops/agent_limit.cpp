/*
 * Sends one request and turns either form of refusal in the answer into a Refused error.
 */
#include "core/ops/agent_limit.h"

#include <utility>

namespace nolvane::core::net {

expected<void, NetError> set_agent_limit(RelayClient& client, std::string_view agent,
                                         std::uint32_t per_minute) {
  json::Value body;
  body.set("agent", agent);
  body.set("perMinute", static_cast<std::uint64_t>(per_minute));
  NV_TRY(Answer answer, client.request("setAgentLimit", std::move(body)));
  // The error text is tested first, so an answer with both "too many" and "limit" fails with "too
  // many".
  if (answer.err) return unexpected(NetError::refused(std::move(*answer.err)));
  if (answer.refused) return unexpected(NetError::refused(std::move(*answer.refused)));
  return {};
}

}  // namespace nolvane::core::net
