/*
 * Pages through a room's entries from a given place until a page holds the wanted repair or
 * nothing more comes, and returns them in order without gaps.
 */
#include "core/sync/repair_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/net/read_answer.h"

namespace nolvane::core::net {

// Success does not mean the target was found: an answer that is no page, an empty page or the last
// page also ends the read with what was gathered, perhaps nothing.
expected<std::vector<RoomEntry>, NetError> read_room_for_repair(RelayClient& client, std::string_view room,
                                                                std::uint64_t from, std::uint64_t target) {
  std::vector<RoomEntry> gathered;
  std::uint64_t next = from;
  for (;;) {
    NV_TRY(ReadAnswer answer, parse_read_answer(client, room, next));
    auto* page = std::get_if<PageAnswer>(&answer);
    if (page == nullptr) return gathered;
    std::vector<RoomEntry>& entries = page->entries;
    if (entries.empty()) return gathered;
    for (const RoomEntry& entry : entries) {
      // From 5, a page of 5, 6, 8 fails at 8 with next at 7, and the pages gathered before are
      // dropped too.
      if (entry.seq != next) {
        return unexpected(NetError::unexpected(
            fmt::format("the room skipped from place {} to {}; ask again from {}", next, entry.seq, next)));
      }
      ++next;
    }
    // Searched before the move below, which may empty the entries; what follows the target on its
    // page is kept as well.
    const bool found =
        std::ranges::any_of(entries, [&](const RoomEntry& e) { return e.repair && *e.repair == target; });
    gathered.insert(gathered.end(), std::make_move_iterator(entries.begin()),
                    std::make_move_iterator(entries.end()));
    if (found || !page->more) return gathered;
  }
}

}  // namespace nolvane::core::net
