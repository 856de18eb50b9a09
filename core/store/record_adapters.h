// The store side of the record checks that core/profile.h and
// core/room_names.h run against abstract stores, and the application of the
// display-name records of a profile message.
//
// The adapters borrow a Store (which must outlive them) and run every
// statement on its connection inside whatever transaction the caller holds;
// they open none of their own. One task at a time, as for the Store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "core/records/message.h"
#include "core/records/profile.h"
#include "core/records/room_names.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

class StoreDisplayNames final : public records::DisplayNameStore {
 public:
  explicit StoreDisplayNames(Store& store) : store_(store) {}

  [[nodiscard]] expected<std::optional<Bytes>, StoreError> person_account_key(
      std::string_view person) const override;
  [[nodiscard]] expected<bool, StoreError> person_posted_in_room(std::string_view room,
                                                                 std::string_view person) const override;
  [[nodiscard]] expected<bool, StoreError> put_profile(std::string_view room, std::string_view person,
                                                       std::string_view name, std::int64_t at,
                                                       std::string_view record,
                                                       std::string_view sig) override;

 private:
  Store& store_;
};

class StoreRoomNames final : public records::RoomNameStore {
 public:
  explicit StoreRoomNames(Store& store) : store_(store) {}

  [[nodiscard]] expected<bool, StoreError> is_private_chat(std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::pair<std::string, std::optional<std::string>>>, StoreError>
  room_name_and_description(std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::string>, StoreError> room_added_by(
      std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::string>, StoreError> own_identity_text() override;
  [[nodiscard]] expected<bool, StoreError> room_roles_trusted(std::string_view room) override;
  // Refused "the stated role record number is too large" for a number no
  // stored record can have.
  [[nodiscard]] expected<void, StoreError> put_role_confirm(std::string_view room, std::string_view person,
                                                            const records::StatedRoles& roles,
                                                            std::int64_t at) override;
  // At the room's next place to read; a room without one is a failure.
  [[nodiscard]] expected<void, StoreError> settle_role_chain(std::string_view room) override;
  [[nodiscard]] expected<std::optional<records::RoleHolders>, StoreError> current_role_holders(
      std::string_view room, const std::function<bool(std::string_view person)>& person_has_member) override;
  [[nodiscard]] expected<void, StoreError> put_room_name(
      std::string_view room, std::string_view name, const std::optional<std::string>& description) override;

 private:
  Store& store_;
};

// Records of a profile message that were kept, and that were refused (each
// refusal left a profile note). A valid record that is not newer than the
// kept one counts in neither.
struct DisplayNameCounts {
  std::size_t stored = 0;
  std::size_t refused = 0;
  bool operator==(const DisplayNameCounts&) const = default;
};

// The person a record text names, when it is a JSON object with a text `person`.
std::optional<std::string> display_name_record_person(std::string_view record);

// Checks each record in order with accept_display_name_record and notes
// every refusal at `now_ms` under the record's person ("unknown" when it
// names none). A store failure ends the call; records before it keep their
// effects, so the caller's transaction decides what stays.
[[nodiscard]] expected<DisplayNameCounts, StoreError> apply_display_name_record(
    Store& store, std::string_view room, const std::vector<records::RecordIn>& records,
    const std::function<bool(std::string_view person)>& person_has_member, std::int64_t now_ms);

}  // namespace nolvane::core::store
