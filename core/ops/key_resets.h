// The hourly who-started-over check and the take-backs that accepted key
// changes still owe, two early steps of the sync pass. Neither fails: what
// goes wrong lands in the pass's report.
//
// Each call holds the client for its whole run and blocks, one request at a
// time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// The most people one "keyResets" request names.
inline constexpr std::size_t kPeoplePerKeyResets = 1000;

// Asks the relay, 1000 people at a time in ascending order, which people
// sharing a room with this identity started over since the stored check
// place, and records a key change for each whose directory key differs from
// the known one. On success the check place moves to the smallest answer
// `at`, the client's hourly check counts as done and the changed people are
// appended to `changed_keys`; with nobody to ask nothing is sent and only
// the hourly check is marked done. Any failure ends the check, marks the
// hourly check failed (it then waits an hour as well) and sets
// `key_reset_error`; changes recorded before it stay in the store.
void check_key_resets(RelayClient& client, SyncReport& report);

// One person named by the relay: true when a new account key was recorded.
// Unknown people and unchanged keys are no change.
[[nodiscard]] expected<bool, NetError> check_reset_person(RelayClient& client, std::string_view person);

// A room's read lists `removals` before they are carried out. A person who
// started over loses every device at once, and once the removals are carried
// out no room holds a device of the person, so a key change met later would
// be recorded for no room. Each other person with a device newly listed here
// that still holds a leaf, and no new key waiting, is therefore checked now
// (check_reset_person): a new key is recorded while the room still holds the
// old devices, and the person goes to `changed_keys`. A refused or
// unreadable directory answer leaves the person unchecked; a failed request
// or store write is the error.
[[nodiscard]] expected<void, NetError> check_removed_people(RelayClient& client, std::string_view room,
                                                            const std::vector<std::string>& removals,
                                                            SyncReport& report);

// Runs accept_account_key_change for every accepted change not yet taken
// back, in the store's order; each error goes to `take_back_failures` as
// (person, text) and the next change still runs.
void finish_take_backs(RelayClient& client, SyncReport& report);

// Both steps, only when the client's hourly directory check is due.
void run_key_reset_steps(RelayClient& client, SyncReport& report);

}  // namespace nolvane::core::net
