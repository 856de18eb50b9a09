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

// The catch-up of asks, in batches (CatchUpBatch in requests.h): the asked
// notices of the open asks of the person's other devices, by the order the
// asks were made, and the answered notices queued for this identity, which
// are handed over once and leave the queue as their batch goes out.
std::int64_t open_asks_mark(Relay& relay, const Sender& sender);
CatchUpBatch open_asks_batch(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                             std::size_t max_bytes);
std::int64_t queued_answers_mark(Relay& relay, const Sender& sender);
CatchUpBatch queued_answers_batch(Relay& relay, const Sender& sender, std::int64_t after, std::int64_t up_to,
                                  std::size_t max_bytes);

void sweep_asks(Relay& relay, std::int64_t now);

}  // namespace nolvane::relay
