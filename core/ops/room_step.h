// The room step every operation that queues a change ends with: flush,
// read and confirm one room. The sync pass defines it (core/sync/flush.cpp);
// the step in turn runs operations (adding members back, taking Welcomes,
// settling a gone room), so the two recurse, and the operations reach it
// through this declaration rather than through the pass's headers.
#pragma once

#include <string_view>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Checks the connection, empties the client's per-step once-sets (outermost
// call only), flushes, reads, confirms the place read ("confirm") unless the
// room must be rejoined, waits for a repair, or is deleted or left, and then
// (except for a deleted or left room) delivers the store's queued Welcomes
// for a device's client. Gives the room's own report.
[[nodiscard]] expected<SyncReport, NetError> flush_and_confirm_room(RelayClient& client,
                                                                    std::string_view room);

}  // namespace nolvane::core::net
