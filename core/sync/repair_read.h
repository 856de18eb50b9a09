// Reading a room forward for the repair entry of a stuck place: page after
// page from a given place, every entry kept, until the page that holds the
// entry repairing the target, or until the relay has nothing more to hand
// out. The caller applies what came and sees whether the repair was among it.
//
// Nothing is stored or applied here. One task at a time holds the client.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/expected.h"
#include "core/net/client.h"
#include "core/net/entries.h"
#include "core/net/error.h"

namespace nolvane::core::net {

// Reads from `from` until a page holds an entry whose repair mark names
// `target` (that page is kept whole), `more` is false, a page is empty, or
// the relay answers away; each of these ends in success with the entries
// gathered. Entries must follow one another place by place from `from`: a
// jump fails with Unexpected "the room skipped from place {} to {}; ask
// again from {}" and nothing is returned, so that a relay naming a far place
// cannot make the repair's bookkeeping run over places it never served.
// Read failures and malformed answers fail the same way.
[[nodiscard]] expected<std::vector<RoomEntry>, NetError> read_room_for_repair(RelayClient& client,
                                                                              std::string_view room,
                                                                              std::uint64_t from,
                                                                              std::uint64_t target);

}  // namespace nolvane::core::net
