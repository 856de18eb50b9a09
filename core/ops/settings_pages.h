// Reading the account's synced settings that the relay holds, page by page
// from the store's settings place, into the store.
//
// Holds the client and its store for the whole call; one task at a time.
#pragma once

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Asks "settings" {after} from the store's settings place and applies every
// listed setting in order, raising `after` to each version; pages follow
// while the relay says "more". A setting the store refuses (StoreError
// Refused: another account's, damaged) is skipped; every other failure ends
// the call, leaving what was applied before it, and the next call starts
// again from the store's place. Unexpected "a settings answer has no
// settings" / "... has no more", the field readers' texts, and "a settings
// page said more but did not move on" when a page with "more" raised
// nothing. On success sets client.settings_checked.
[[nodiscard]] expected<void, NetError> read_settings_pages(RelayClient& client);

}  // namespace nolvane::core::net
