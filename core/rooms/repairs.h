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
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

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

// A repair replaces a room's MLS group by a new one bound, through an
// external PSK, to the repair secret of one place of the room's log.
struct StartedRepair {
  Bytes group_id;    // 16 random bytes
  Bytes group_info;  // MLSMessage with the ratchet tree, for the relay
  Bytes welcome;     // MLSMessage for the added devices
};

// Starts this device's repair of `room` from place `at`, adding the
// devices of `key_packages` (MLSMessages, in this order) to a new group;
// the room stays on its old group until the repair is finished
// (transaction). "a repair of {} is already started and not finished";
// "no repair secret for {} at place {}: this device was not in the room
// just before that key change"; "the repair of {} added nobody, so it has
// no Welcome"; failed MLS steps as "{step}: {cause}".
[[nodiscard]] expected<StartedRepair, StoreError> start_repair(Store& store, std::string_view room,
                                                               std::int64_t at,
                                                               const std::vector<Bytes>& key_packages);
// Forgets a started repair the relay refused, with its group when that is
// still stored (transaction). "no repair of {} is started".
[[nodiscard]] expected<void, StoreError> drop_pending_repair(Store& store, std::string_view room);
// Joins the repaired group of `room` from its Welcome once it matches the
// waiting repair and every member passes `check_seen_pair` (transaction);
// any failure leaves the waiting repair for another try. "room {} is not
// waiting for a repair's Welcome"; "no repair secret for {} at place {}:
// this device cannot join the repaired room"; "the Welcome is not bound to
// the repair secret of room {} at place {}" (its maker need not have held
// it); "the Welcome is not the repaired group of room {} that its entry
// names"; "the repaired room has members not vouched for by their account
// key: {}".
[[nodiscard]] expected<void, StoreError> join_waiting_repair(Store& store, std::string_view room,
                                                             BytesView welcome,
                                                             const SeenPairCheck& check_seen_pair);
// Takes this device's started repair over once the relay placed its entry
// at `seq`; `from_seq` is the place it continues from and `by_identity`
// this device's identity (transaction; nothing changes on failure).
[[nodiscard]] expected<void, StoreError> finish_repair(Store& store, std::string_view room, std::int64_t seq,
                                                       std::int64_t from_seq, std::string_view by_identity);

}  // namespace nolvane::core::rooms
