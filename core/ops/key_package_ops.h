// Keeping this identity's stock of key packages on the relay: five
// single-use packages, which other members take to add this identity to a
// room, and one last-resort package no older than a day, handed out when no
// single-use one is left. A replaced last-resort package keeps its private
// keys for eight days (late Welcomes may still use it), then goes.
//
// Both operations hold the client and its store for their whole run and
// send one request at a time. Packages published before a failure stay
// published; a package made but not published stays in the store unused.
#pragma once

#include <cstdint>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"
#include "core/ops/sync_report.h"

namespace nolvane::core::net {

// The single-use stock the top-up keeps on the relay.
inline constexpr std::uint64_t kSingleUseTarget = 5;
// A last-resort package recorded longer ago than this is replaced.
inline constexpr std::int64_t kLastResortAgeLimitMs = 86'399'999;
// The local setting that holds when the last last-resort package was
// published (ms since 1970).
inline constexpr const char* kLastResortAtSetting = "key_packages.last_resort_at";

// Publishes `count` new single-use packages one after the other, then one
// new last-resort package; retires the older last-resort packages at the
// time read once at the start and stores that time in
// key_packages.last_resort_at — only after the retiring succeeded.
// "publishKeyPackage" refused: Refused with the relay's text; the store's
// errors as they come.
[[nodiscard]] expected<void, NetError> publish_key_packages(RelayClient& client, std::uint64_t count);

// Asks the relay how many packages it holds ("keyPackages") and publishes
// what is missing: 5 minus the single-use count, and a last-resort package
// unless the relay holds one and key_packages.last_resort_at is at most
// 86,399,999 ms old (a time in the future counts as fresh). Never fails:
// success stamps client.key_packages_done() and empties
// report.key_package_failure; a failure stamps key_packages_failed() and
// puts the error's text there. Unexpected "an answer has no whole number
// singleUse", "an answer has no true or false lastResort"; a stored time
// that is not a whole JSON number fitting 64 signed bits is Corrupt
// "the local setting key_packages.last_resort_at is damaged: not a whole
// number".
void top_up_key_packages(RelayClient& client, SyncReport& report);

}  // namespace nolvane::core::net
