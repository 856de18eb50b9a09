// Drafts kept for the person's review: putDraft, drafts, deleteDraft. A draft
// is live until deleteDraft turns it into a tombstone (posted as a message,
// or discarded); every change takes a new version of the person's drafts
// counter, and drafts pages give the changes after a version, ascending.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "relay/requests.h"

namespace nolvane::relay {

Outcome put_draft(Relay& relay, const Sender& sender, const Json& request);
Outcome read_drafts(Relay& relay, const Sender& sender, const Json& request);
Outcome delete_draft(Relay& relay, const Sender& sender, const Json& request);

// One draft notice naming the newest change, when the person has any.
std::optional<std::string> draft_catch_up(Relay& relay, const Sender& sender);

void sweep_drafts(Relay& relay, std::int64_t now);

}  // namespace nolvane::relay
