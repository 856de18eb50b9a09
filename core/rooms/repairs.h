// The room-side steps of a repair, which replaces a room's MLS group by a new
// one tied to a place of the room's log: keeping the repair secret at each
// incoming key change, reading a repair entry (the new group's GroupInfo),
// completing this device's own repair once its entry is placed, and the rows
// of pending and waiting repairs.
//
// Everything runs on the store's one connection inside the caller's
// transaction and leaves the rollback to the caller. Failures are StoreError
// Db ("store: ...") with the texts given below, or Refused where named.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {
class Row;
}

namespace nolvane::core::rooms {

using store::Store;
using store::StoreError;

// The exporter label and length of a room's repair secret; the context is
// "{room}:{place}".
inline constexpr std::string_view kRepairSecretLabel = "nolvane repair v1";
inline constexpr std::size_t kRepairSecretSize = 32;

// The external PSK id under which a repair group is bound to the secret of
// place `at`: "nolvane repair:{room}:{at}".
std::string repair_psk_id(std::string_view room, std::int64_t at);

// Keeps the secret of the room's current group for the key change at place
// `seq` sent by `sender`, with the group's members, before that change is
// applied; only the three highest places of a room stay. "repair secret: {}"
// when the group cannot export it (this device was removed).
[[nodiscard]] expected<void, StoreError> save_repair_secret(Store& store, std::string_view room,
                                                            std::int64_t seq, std::string_view sender);

// A repair entry read: the new group as its GroupInfo shows it.
struct RepairGroupInfo {
  Bytes group_id;
  Bytes confirmation_tag;            // in its MLS encoding: length prefix, then the tag
  std::vector<std::string> members;  // credential identities in leaf order
  std::uint64_t epoch = 0;
  bool operator==(const RepairGroupInfo&) const = default;
};

// Reads and checks (tree and signature) the GroupInfo of a repair entry.
// Touches no store. "the repair's GroupInfo: {}", "the repair entry is not a
// GroupInfo", "the repair's GroupInfo carries no member tree".
[[nodiscard]] expected<RepairGroupInfo, StoreError> read_repair_group_info(BytesView entry);

// This device's started repair.
struct PendingRepair {
  Bytes group_id;
  std::int64_t at = 0;
  std::optional<Bytes> welcome;
  std::vector<std::string> added;  // empty when none was recorded
  bool operator==(const PendingRepair&) const = default;
};

// Nothing when no repair of the room is started. "the repair's newcomers in
// {} are damaged: {}".
[[nodiscard]] expected<std::optional<PendingRepair>, StoreError> query_pending_repair(const Store& store,
                                                                                      std::string_view room);

// Records a finished repair with the current time.
[[nodiscard]] expected<void, StoreError> insert_repair(Store& store, std::string_view room, std::int64_t seq,
                                                       std::int64_t at,
                                                       const std::vector<std::string>& left_out,
                                                       std::string_view sender);

// Switches the room to this device's started repair group once its repair
// entry, continuing from place `at`, sits at place `seq`: places from the
// room's next place (or `at` when later) up to `seq` are passed over, the old
// group's state goes, the repair is recorded, its Welcome is queued for the
// newcomers under `seq` + 1, and the pending and room_trust rows go.
// Refused for an agent `sender`; "no repair of {} is started"; "the started
// repair of {} is at place {}, not {}".
[[nodiscard]] expected<void, StoreError> complete_own_repair(Store& store, std::string_view room,
                                                             std::int64_t seq, std::int64_t at,
                                                             std::string_view sender);

// Another device's repair that this device waits to join.
struct WaitingRepair {
  std::int64_t seq = 0;  // the place of the repair entry
  std::int64_t at = 0;   // the place it continues from
  Bytes group_id;
  std::int64_t epoch = 0;
  Bytes confirmation_tag;  // as RepairGroupInfo keeps it
  std::string by_identity;
  bool operator==(const WaitingRepair&) const = default;
};

// The row reader of "SELECT seq, at, group_id, epoch, confirmation_tag,
// by_identity FROM waiting_repairs WHERE room = ?1".
[[nodiscard]] expected<WaitingRepair, StoreError> read_waiting_repair_row(const store::Row& row);

}  // namespace nolvane::core::rooms
