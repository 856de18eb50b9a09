// Named JSON values of an identity: synced settings, which every device of
// the account keeps alike through the relay (sealed and signed by
// core/records/settings.h, the last write by counter winning), and local
// settings, which never leave this device; with the readers of the named
// settings profile.name, profile.rooms and files.linked.rooms.
//
// Every value the store writes is compact JSON with object keys in byte
// order. Errors: Refused only for a synced setting read from the relay that
// does not open or fails its checks (its text names the setting; nothing was
// written and the settings place did not move, so a caller may skip it and
// go on); every other kind concerns the store or the account key, and a
// caller reading a page of settings stops there. Functions that say
// "transaction" run one BEGIN IMMEDIATE transaction of their own, the others
// run inside the caller's transaction when there is one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/bytes.h"
#include "base/expected.h"
#include "base/json.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

// What applying one synced setting did.
enum class SettingOutcome {
  Written,    // new here, newer, or the same counter with another value: the row holds it now
  Unchanged,  // the same counter and an equal value: nothing written
  Older,      // the stored counter is higher: the stored row stays
};

// Writes a setting of this account (transaction): the stored counter plus
// one (1 for a new name), stamped with the store's clock. Gives the sealed
// setting for the relay; the settings place moves only when the relay's
// answer is applied with advance_settings_sync.
[[nodiscard]] expected<Bytes, StoreError> put_setting(Store& store, std::string_view name,
                                                      const json::Value& value);

// Applies one setting of the relay's list (name, sealed bytes and version as
// listed). Opening and checking come first, outside any transaction; then
// one transaction raises the settings place to `version`, whatever the
// outcome, and keeps the setting unless the stored counter is higher
// (counters compare as unsigned 64-bit numbers).
[[nodiscard]] expected<SettingOutcome, StoreError> apply_synced_settings(Store& store, std::string_view name,
                                                                         BytesView sealed,
                                                                         std::int64_t version);

// The highest relay version of this account's settings read or written
// here; 0 before any.
[[nodiscard]] expected<std::int64_t, StoreError> settings_sync_after(const Store& store);

// Raises the settings place; a lower version changes nothing.
[[nodiscard]] expected<void, StoreError> advance_settings_sync(Store& store, std::int64_t version);

// A synced setting's value; none when the name has no row.
[[nodiscard]] expected<std::optional<json::Value>, StoreError> setting(const Store& store,
                                                                       std::string_view name);

// Every synced setting whose name begins with `prefix` byte for byte, in
// name order. One damaged value fails the whole call.
[[nodiscard]] expected<std::vector<std::pair<std::string, json::Value>>, StoreError> settings_with_prefix(
    const Store& store, std::string_view prefix);

// Writes (or overwrites) a value of this device only.
[[nodiscard]] expected<void, StoreError> put_local_setting(Store& store, std::string_view name,
                                                           const json::Value& value);

// Removes a local value; a name never set is no error.
[[nodiscard]] expected<void, StoreError> remove_local_setting(Store& store, std::string_view name);

// Rows that a backup piece may hold already were changed in place where
// their row number must stay (a room's new name or description, whose rows
// order the rooms; a key change rewritten, accepted or closed, whose id is
// its row number) or removed (a person's unaccepted devices): the next
// backup pass writes a full piece and removes the mark. Changes to
// messages, read positions and display names move their rows past the
// backup's position instead. A local setting, "backup.changed_in_place",
// written inside the caller's transaction.
inline constexpr std::string_view kChangedInPlaceSetting = "backup.changed_in_place";
[[nodiscard]] expected<void, StoreError> mark_changed_in_place(Store& store);
[[nodiscard]] expected<bool, StoreError> changed_in_place(const Store& store);

// Rows moved past the backup's position (move_row_to_end: a message, read
// position or display name changed in place): an increment carries them,
// and the next pass is owed though no message is newer. A pass that
// succeeds removes the mark. A local setting, "backup.rows_moved", written
// inside the caller's transaction.
inline constexpr std::string_view kRowsMovedSetting = "backup.rows_moved";
[[nodiscard]] expected<void, StoreError> mark_rows_moved(Store& store);
[[nodiscard]] expected<bool, StoreError> rows_moved(const Store& store);

// This account's display name (profile.name).
[[nodiscard]] expected<std::optional<std::string>, StoreError> profile_name(const Store& store);

// This account's display name in one room (the room's member of profile.rooms).
[[nodiscard]] expected<std::optional<std::string>, StoreError> room_profile_name(const Store& store,
                                                                                 std::string_view room);

// The rooms of a history received by linking whose files are still to be
// asked for (files.linked.rooms); empty when unset.
[[nodiscard]] expected<std::vector<std::string>, StoreError> linked_history_rooms(const Store& store);

[[nodiscard]] expected<void, StoreError> set_linked_history_rooms(Store& store,
                                                                  const std::vector<std::string>& rooms);

[[nodiscard]] expected<void, StoreError> forget_linked_history_rooms(Store& store);

// The agent identities of this device's person that the directory last
// listed (a local setting, "directory.own_agents"), sorted; none before the
// first listing was kept. Kept so that a read of a room's agents answers
// from the store.
inline constexpr std::string_view kOwnPublishedAgents = "directory.own_agents";
[[nodiscard]] expected<std::optional<std::vector<std::string>>, StoreError> own_published_agents(
    const Store& store);
// Replaces the kept list (sorted, each identity once).
[[nodiscard]] expected<void, StoreError> set_own_published_agents(Store& store,
                                                                  std::vector<std::string> identities);
// One more identity in the kept list, as this device just published it.
[[nodiscard]] expected<void, StoreError> add_own_published_agent(Store& store, std::string_view identity);

// Writes one row of the synced `settings` table (the value as compact JSON,
// members in the order given), inside the caller's transaction.
[[nodiscard]] expected<void, StoreError> upsert_setting_row(Connection& conn, std::string_view name,
                                                            std::int64_t counter, const json::Value& value,
                                                            std::int64_t at);

// Moves the read position in the relay's settings list forward; never back.
[[nodiscard]] expected<void, StoreError> query_advance_settings_sync(Connection& conn, std::int64_t position);

// Equality of JSON values as values: object members compared by name, not
// by their place in the text; numbers of different kinds (1 and 1.0) differ.
bool json_values_equal(const json::Value& a, const json::Value& b);

}  // namespace nolvane::core::store
