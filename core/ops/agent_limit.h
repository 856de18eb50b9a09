// Telling the relay an agent's posting limit ("setAgentLimit"), which the
// relay enforces on the agent's posts in every room.
//
// One task at a time per client, which it holds for the whole call.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Sends {agent, perMinute}. An answer with an error text fails Refused with
// that text; one with only a refusal word fails Refused with the word, so a
// refusal never passes for a success. The payload of a success is not read.
[[nodiscard]] expected<void, NetError> set_agent_limit(RelayClient& client, std::string_view agent,
                                                       std::uint32_t per_minute);

}  // namespace nolvane::core::net
