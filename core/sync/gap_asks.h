// Two late steps of the sync pass: asking this person's other devices for
// the history this device skipped, and sending a room's name, roles,
// description and display names to devices another member's key change took
// back into it. Neither fails: problems go to the report's `ask_errors`.
// An agent's client does neither.
//
// Each call holds the client for its whole run and blocks, one request at a
// time.
#pragma once

#include "core/net/client.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Asks once per client for every skipped range of every room, in room and
// range order. A range enters `asked_gaps` only once its ask succeeded, so a
// failed ask is sent again by the next pass.
void ask_history_gaps(RelayClient& client, SyncReport& report);

// Takes `rooms_owing_names` whole, leaving it empty, and for each room still
// held where this person is owner or admin sends what the devices taken back
// cannot read from before they joined. A room that could not be sent is not
// kept for later.
void send_owed_names(RelayClient& client, SyncReport& report);

}  // namespace nolvane::core::net
