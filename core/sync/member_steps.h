// The membership steps a device takes for each page of a room it reads: the
// relay's lists of identities to add back (rejoins), to remove (removals) and
// to give a fresh leaf (stranded), and the Welcomes queued for newcomers.
// Each runs on the client's task and may nest into a room step of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// Adds back the listed identities of people in the room; what was not added
// goes to rejoins_not_added.
[[nodiscard]] expected<void, NetError> act_on_rejoin(RelayClient& client, std::string_view room,
                                                     const std::vector<std::string>& rejoins,
                                                     SyncReport& report);

// Commits the removal of the listed identities that still hold a leaf, in
// one change per room and step, and flushes it. True when the list names
// this device (before any room check): the caller marks the room left.
[[nodiscard]] expected<bool, NetError> carry_removal(RelayClient& client, std::string_view room,
                                                     const std::vector<std::string>& removals,
                                                     SyncReport& report);

// Gives one listed member a fresh leaf (remove and add in one commit).
[[nodiscard]] expected<void, NetError> readd_stranded_member(RelayClient& client, std::string_view room,
                                                             const std::vector<std::string>& stranded,
                                                             SyncReport& report);

// Delivers the store's queued Welcomes in id order ("welcome"), each row
// deleted once the relay took it; counts them in welcomes_sent. A row whose
// room is gone (a gone refusal) settles the room and is dropped; one refused
// for good ("no such device", "{to} may not join this room") is dropped and
// noted in the client's welcomes_dropped; one refused with the word "rate limit" stays
// queued for a later step. Any other refusal stops with Refused, leaving
// that row and the later ones queued. An agent's client sends nothing.
[[nodiscard]] expected<void, NetError> send_welcome(RelayClient& client, SyncReport& report);

}  // namespace nolvane::core::net
