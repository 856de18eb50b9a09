#include "core/sync/repair_read.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/json.h"
#include "core/records/role_record.h"

namespace nolvane::core::net {

expected<std::vector<RoomEntry>, NetError> read_room_for_repair(RelayClient& client, std::string_view room,
                                                                std::uint64_t from, std::uint64_t target) {
  const RoleRecordCheck readable = [](std::string_view text) -> expected<void, std::string> {
    auto parsed = records::RoleRecord::parse(text);
    if (!parsed) return unexpected(std::move(parsed.error()));
    return {};
  };
  std::vector<RoomEntry> gathered;
  std::uint64_t next = from;
  for (;;) {
    json::Value body;
    body.set("room", room);
    body.set("from", next);
    NV_TRY(Answer answer, client.request("read", std::move(body)));
    NV_TRY(json::Value page, std::move(answer).ok_payload());
    if (const json::Value* away = page.find("away"); away && away->if_object()) return gathered;
    const json::Value* list = page.find("entries");
    if (list == nullptr || list->if_array() == nullptr) {
      return unexpected(NetError::unexpected("a read answer has no entries"));
    }
    const json::Value* more = page.find("more");
    if (more == nullptr || !more->if_bool()) {
      return unexpected(NetError::unexpected("a read answer has no more"));
    }
    NV_TRY(std::vector<RoomEntry> entries, read_entries(*list->if_array(), room, readable));
    if (entries.empty()) return gathered;
    for (const RoomEntry& entry : entries) {
      if (entry.seq != next) {
        return unexpected(NetError::unexpected(
            fmt::format("the room skipped from place {} to {}; ask again from {}", next, entry.seq, next)));
      }
      ++next;
    }
    const bool found =
        std::ranges::any_of(entries, [&](const RoomEntry& e) { return e.repair && *e.repair == target; });
    gathered.insert(gathered.end(), std::make_move_iterator(entries.begin()),
                    std::make_move_iterator(entries.end()));
    if (found || !*more->if_bool()) return gathered;
  }
}

}  // namespace nolvane::core::net
