// The small writes a Welcome join shares with the key-change and repair code:
// Welcome rows, member generations, failed posts.
#include "core/store/welcomes.h"

#include <fmt/format.h>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/store/store.h"
#include "core/store/store_impl.h"

namespace nolvane::core::store {

// The whole list is read before the first insert, so a damaged one adds no rows. An insert that
// fails midway leaves the earlier rows to the caller's transaction to roll back.
expected<void, StoreError> insert_welcomes(Store& store, std::string_view room, std::int64_t seq,
                                           const std::optional<Bytes>& welcome,
                                           const std::optional<std::string>& added) {
  // Without a Welcome or without newcomers there is nothing to deliver.
  if (!welcome || !added) return {};
  auto list = json::parse(*added);
  std::vector<std::string> newcomers;
  // Set by the first fault found: ["a/x", 7] stops at the 7, and {} is not a list. An empty list
  // [] sets nothing and succeeds without rows.
  std::optional<std::string> damage;
  if (!list) {
    damage = list.error();
  } else if (const auto* array = list->if_array()) {
    for (const auto& item : *array) {
      const auto* text = item.if_string();
      if (!text) {
        damage = "a newcomer is not a text";
        break;
      }
      newcomers.emplace_back(*text);
    }
  } else {
    damage = "not a list";
  }
  if (damage) {
    return unexpected(StoreError::corrupt(
        fmt::format("the key change's list of newcomers in {} is damaged: {}", room, *damage)));
  }
  for (const auto& identity : newcomers) {
    NV_TRY_VOID(store.connection().execute(
        "INSERT INTO welcomes (room, seq, to_identity, bytes) VALUES (?1, ?2, ?3, ?4)",
        {room, seq, identity, *welcome}));
  }
  return {};
}

expected<void, StoreError> add_member_gen(Store& store, std::string_view room, std::string_view person) {
  // OR IGNORE keeps a row that is already there, so a person at generation 4 stays at 4 and a
  // repeated call changes nothing.
  NV_TRY_VOID(store.connection().execute(
      "INSERT OR IGNORE INTO member_gen (room, person, gen) VALUES (?1, ?2, ?3)", {room, person, 1}));
  return {};
}

expected<void, StoreError> start_room_member_gen(Store& store, std::string_view room) {
  // MAX keeps the generation from going back: a stored 3 stays 3, a stored 0 becomes 1.
  NV_TRY_VOID(
      store.connection().execute("INSERT INTO room_member_gen (room, gen) VALUES (?1, ?2) ON CONFLICT(room) "
                                 "DO UPDATE SET gen = MAX(gen, excluded.gen)",
                                 {room, 1}));
  return {};
}

expected<void, StoreError> mark_outbox_failed(Store& store, std::string_view local_id,
                                              std::string_view reason, std::int64_t at) {
  // An UPDATE that matches no row still succeeds, so an unknown local_id is not reported here.
  NV_TRY_VOID(store.connection().execute(
      "UPDATE outbox SET failed_reason = ?1, failed_at = ?2 WHERE local_id = ?3", {reason, at, local_id}));
  // An own post's message has the outbox row's local_id as its id, so one value finds both.
  NV_TRY_VOID(
      store.connection().execute("UPDATE messages SET delivery = 'failed' WHERE id = ?1", {local_id}));
  return move_message_to_end(store, local_id);
}

}  // namespace nolvane::core::store
