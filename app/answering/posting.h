// Turning a run's outcome into the request's answer: nothing to add, a
// failure, a draft kept for review, or a post made by the agent itself on
// its own relay client, held as a draft when the room's rules refuse it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "app/answering/prepare.h"
#include "app/support/app_handle.h"
#include "core/net/client.h"
#include "core/ops/answers.h"

namespace nolvane::app::answering {

// Moves the agent's client out of agent_clients into agents_in_use. While
// the upkeep, its deletion or another task holds it, waits with the lock
// freed in 50 ms steps up to `wait`; none when the agent has no client here.
std::optional<core::net::RelayClient> take_agent_client(
    AppHandle& app, std::string_view agent, std::chrono::milliseconds wait = std::chrono::seconds(60));
// Puts it back (replacing any there) and takes the id out of agents_in_use.
void return_agent_client(AppHandle& app, std::string_view agent, core::net::RelayClient client);

// Never fails: a post refused by the agent's store is kept as a draft whose
// why is "held: " and the refusal; other post failures give "the post could
// not be sent: {}"; an agent without a client "{name} is not ready on this
// computer".
core::answering::RequestAnswer post_or_keep_answer(AppHandle& app, AnswerOutcome outcome,
                                                   std::string_view agent, std::string_view agent_name,
                                                   std::string_view room);

}  // namespace nolvane::app::answering
