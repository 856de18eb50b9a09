// Asks between a person's own devices: ask, and answer with an ask id. An ask
// goes to the person's other devices as an asked notice and stays open (sent
// again after ready) until a device answers it; the answer reaches the asker
// as an answered notice, queued while the asker is away. A later answer to
// the same ask is delivered too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/requests.h"

namespace nolvane::relay {

Outcome ask(Relay& relay, const Sender& sender, const Json& request);
Outcome answer_ask(Relay& relay, const Sender& sender, const Json& request);

// The asked notices of the person's other devices' open asks, then the
// answered notices queued for this identity; the queued ones are handed
// over once and leave the queue.
std::vector<std::string> ask_catch_up_frames(Relay& relay, const Sender& sender);

void sweep_asks(Relay& relay, std::int64_t now);

}  // namespace nolvane::relay
