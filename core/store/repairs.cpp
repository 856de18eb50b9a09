// Repairs as the store carries them: the readers of the repair tables. The
// MLS steps of a repair belong to the rooms, over these rows.
#include "core/store/repairs.h"

#include <fmt/format.h>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/queries.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {

// Reads the repair tables into plain structs and writes nothing. Each reader runs one query keyed
// by room and turns columns into fields by position, so a SELECT list and its row reader must
// change together. A missing row is an error for a repair secret but an ordinary empty result for
// a waiting repair or the list of finished ones.
expected<RepairSecretInfo, StoreError> repair_secret_info(const Store& store, std::string_view room,
                                                          std::int64_t seq) {
  struct RawRow {
    std::optional<std::string> members;
    std::optional<std::string> sender;
  };
  NV_TRY(auto raw, store.connection().query_optional<RawRow>(
                       "SELECT members, sender FROM repair_secrets WHERE room = ?1 AND seq = ?2", {room, seq},
                       [](const Row& r) -> expected<RawRow, StoreError> {
                         RawRow row;
                         NV_TRY(row.members, r.opt_text(0));
                         NV_TRY(row.sender, r.opt_text(1));
                         return row;
                       }));
  if (!raw) {
    return unexpected(StoreError::invalid(fmt::format(
        "no repair secret for {} at place {}: this device was not in the room just before that key change",
        room, seq)));
  }
  RepairSecretInfo out;
  out.sender = std::move(raw->sender);
  // A null members column gives an empty list and still succeeds, so callers cannot tell it from a
  // saved "[]". Text that is present must be a JSON array of strings: ["a","b"] gives two members,
  // while ["a",1] fails as corrupt and the member already read is dropped with it.
  if (raw->members) {
    auto damaged = [&](std::string_view why) {
      return unexpected(StoreError::corrupt(
          fmt::format("the saved members of room {} at place {} are damaged: {}", room, seq, why)));
    };
    auto value = json::parse(*raw->members);
    if (!value) return damaged(value.error());
    const json::Array* items = value->if_array();
    if (items == nullptr) return damaged("not a list");
    for (const auto& item : *items) {
      const std::string* text = item.if_string();
      if (text == nullptr) return damaged("a member is not a text");
      out.members.push_back(*text);
    }
  }
  return out;
}

// No row gives an empty optional, not an error, so a StoreError here means that the query or a
// column read failed.
expected<std::optional<WaitingRepairPlaces>, StoreError> waiting_repair(const Store& store,
                                                                        std::string_view room) {
  return store.connection().query_optional<WaitingRepairPlaces>(
      "SELECT seq, at FROM waiting_repairs WHERE room = ?1", {room},
      [](const Row& r) -> expected<WaitingRepairPlaces, StoreError> {
        WaitingRepairPlaces out;
        NV_TRY(out.seq, r.integer(0));
        NV_TRY(out.at, r.integer(1));
        return out;
      });
}

// The room name is not selected but copied from the argument into each record. A room without
// repairs gives an empty vector.
expected<std::vector<RepairRecord>, StoreError> room_repairs(const Store& store, std::string_view room) {
  NV_TRY(auto rows,
         store.connection().query_all<RepairRow>(
             "SELECT seq, at, left_out, by_identity, at_ms FROM repairs WHERE room = ?1 ORDER BY seq", {room},
             read_repair_row));
  std::vector<RepairRecord> out;
  for (auto& row : rows) {
    out.push_back(RepairRecord{std::string(room), row.seq, row.at, std::move(row.left_out),
                               std::move(row.by_identity), row.at_ms});
  }
  return out;
}

}  // namespace nolvane::core::store
