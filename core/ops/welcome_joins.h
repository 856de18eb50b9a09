// Welcomes in the sync pass: joining a room from the relay's Welcome (or
// joining its repaired group), acknowledging a Welcome no longer needed, and
// telling the relay once per client that a Welcome cannot be used.
//
// Holds the client and its store for the whole call; one task at a time.
// The pass skips these for an agent's client.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/net/notices.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Handles one welcome event; true when the room was joined. In order:
// - the room waits for a repair whose entry is at Q and the Welcome's place
//   is Q + 1: the repaired group is joined (finish_repair queues repair
//   Welcomes at Q + 1, so no ordinary Welcome can have that place);
// - the room's group is held and not to be rejoined: only "welcomeTaken";
// - otherwise "keyChange" for the adding change and the ordinary join.
// Both joins run through look_up_and_retry; a join is followed by clearing
// the left mark, "welcomeTaken", flush_and_confirm_room (its report merged)
// and the display name. A failed ordinary join is reported with
// "welcomeBad" unless this client already had an answer to that for the
// Welcome's id; the join's failure is then the outcome. What was written
// before a failure stays (a joined room stays joined).
[[nodiscard]] expected<bool, NetError> take_welcome(RelayClient& client, const event::Welcome& welcome,
                                                    SyncReport& report);

// What the pass learns from its Welcomes.
struct WelcomesTaken {
  std::set<std::string> visited;  // rooms whose Welcome was handled without failure
  bool joined = false;            // some room was joined: key packages are topped up again
};

// take_welcome for each, in order; a failure adds (room, error text) to
// welcome_failures and the next one is handled. Never fails.
WelcomesTaken join_welcomes(RelayClient& client, const std::vector<event::Welcome>& welcomes,
                            SyncReport& report);

}  // namespace nolvane::core::net
