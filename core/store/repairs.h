// The rows of room repairs: the saved repair secrets, a repair this device waits to join, and
// finished repairs. The MLS steps of a repair belong to the rooms.
//
// Each function gives a StoreError on failure; those that say "transaction" run one BEGIN IMMEDIATE
// transaction of their own, all others run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// A repair replaces a room's MLS group by a new one bound, through an
// external PSK, to the repair secret of one place of the room's log.
struct RepairSecretInfo {
  std::vector<std::string> members;   // the group's members before that key change
  std::optional<std::string> sender;  // who sent that key change
  bool operator==(const RepairSecretInfo&) const = default;
};

// The places of another device's repair that this device waits to join.
struct WaitingRepairPlaces {
  std::int64_t seq = 0;  // the repair entry's place
  std::int64_t at = 0;   // the place it continues from
  bool operator==(const WaitingRepairPlaces&) const = default;
};

struct RepairRecord {
  std::string room;
  std::int64_t seq = 0;
  std::int64_t at = 0;
  std::vector<std::string> left_out;
  std::string by_identity;
  std::int64_t at_ms = 0;
  bool operator==(const RepairRecord&) const = default;
};

// "no repair secret for {} at place {}: this device was not in the room
// just before that key change"; "the saved members of room {} at place {}
// are damaged: {}".
[[nodiscard]] expected<RepairSecretInfo, StoreError> repair_secret_info(const Store& store,
                                                                        std::string_view room,
                                                                        std::int64_t seq);

[[nodiscard]] expected<std::optional<WaitingRepairPlaces>, StoreError> waiting_repair(const Store& store,
                                                                                      std::string_view room);

// In ascending place order.
[[nodiscard]] expected<std::vector<RepairRecord>, StoreError> room_repairs(const Store& store,
                                                                           std::string_view room);

}  // namespace nolvane::core::store
