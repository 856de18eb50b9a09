// Agents and answer requests: setAgents, setAgentLimit, request, status,
// claim, and answer with a request id.
//
// A request is pending until a device whose setAgents list holds its agent
// claims it; pending too long it expires. A claim lasts the claimant's time
// limit plus a slack; past it the request fails for good. An answer from the
// claimant or another device of the person settles it, also after a failure
// by time. These moves by time are applied whenever a person's requests are
// read, so no answer depends on when the sweep last ran.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "relay/requests.h"

namespace nolvane::relay {

Outcome set_agents(Relay& relay, const Sender& sender, const Json& request);
Outcome set_agent_limit(Relay& relay, const Sender& sender, const Json& request);
Outcome make_request(Relay& relay, const Sender& sender, const Json& request);
Outcome request_status(Relay& relay, const Sender& sender, const Json& request);
Outcome claim(Relay& relay, const Sender& sender, const Json& request);
Outcome answer_request(Relay& relay, const Sender& sender, const Json& request);

// A read answer's agentsReady: "<person>/<agent id>" of every agent identity
// in the room that a live device of its person lists, sorted, no repeats.
json::Array agents_ready(Relay& relay, std::string_view room);

// A work notice when requests wait that this device may claim.
std::optional<std::string> work_catch_up(Relay& relay, const Sender& sender);

void sweep_requests(Relay& relay, std::int64_t now);

}  // namespace nolvane::relay
