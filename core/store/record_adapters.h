// The store side of the record modules: their errors as StoreErrors, the
// adapters that the checks of core/records/profile.h and
// core/records/room_names.h run against, and the application of the
// display-name records of a profile message.
//
// The adapters borrow a Store (which must outlive them) and run every
// statement on its connection inside whatever transaction the caller holds;
// they open none of their own. One task at a time, as for the Store. A check
// sees a store failure as RecordError Store; the adapter keeps the StoreError
// and the checks below give it back unchanged, so callers see the kind the
// store raised (a SQLite code, Corrupt, Invalid …) and never a Store kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/expected.h"
#include "core/records/message.h"
#include "core/records/profile.h"
#include "core/records/room_names.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::store {

// A record module's error with its text unchanged: Refused and Corrupt keep
// their kind, the other failures of making a record are Db, as the store has
// always reported them. A Store error never gets here (the adapters below
// give back the StoreError it stands for); without one it is Internal.
StoreError store_error_of(const records::RecordError& error);

// A record module's result with its error as store_error_of gives it.
template <typename T>
[[nodiscard]] expected<T, StoreError> as_store_result(expected<T, records::RecordError> result) {
  if (!result) return unexpected(store_error_of(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

namespace detail {

// The store failure a record check stopped at, kept for the check's caller.
class HeldFailure {
 public:
  template <typename T>
  expected<T, records::RecordError> hold(expected<T, StoreError> result) {
    if (!result) {
      held_ = std::move(result).error();
      return unexpected(records::RecordError::store(held_->message()));
    }
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  // The StoreError behind a check's error: the held failure for Store (taken,
  // so the adapter serves the next check afresh), else store_error_of.
  StoreError take(const records::RecordError& error);

 private:
  std::optional<StoreError> held_;
};

}  // namespace detail

class StoreDisplayNames final : public records::DisplayNameStore {
 public:
  explicit StoreDisplayNames(Store& store) : store_(store) {}

  [[nodiscard]] expected<std::optional<Bytes>, records::RecordError> person_account_key(
      std::string_view person) const override;
  [[nodiscard]] expected<bool, records::RecordError> person_posted_in_room(
      std::string_view room, std::string_view person) const override;
  [[nodiscard]] expected<bool, records::RecordError> put_profile(std::string_view room,
                                                                 std::string_view person,
                                                                 std::string_view name, std::int64_t at,
                                                                 std::string_view record,
                                                                 std::string_view sig) override;

  // The StoreError behind an error of a check run against this adapter.
  StoreError store_error(const records::RecordError& error) const { return failure_.take(error); }

 private:
  Store& store_;
  mutable detail::HeldFailure failure_;
};

class StoreRoomNames final : public records::RoomNameStore {
 public:
  explicit StoreRoomNames(Store& store) : store_(store) {}

  [[nodiscard]] expected<bool, records::RecordError> is_private_chat(std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::pair<std::string, std::optional<std::string>>>,
                         records::RecordError>
  room_name_and_description(std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::string>, records::RecordError> room_added_by(
      std::string_view room) override;
  [[nodiscard]] expected<std::optional<std::string>, records::RecordError> own_identity_text() override;
  [[nodiscard]] expected<bool, records::RecordError> room_roles_trusted(std::string_view room) override;
  // Refused "the stated role record number is too large" for a number no
  // stored record can have.
  [[nodiscard]] expected<void, records::RecordError> put_role_confirm(std::string_view room,
                                                                      std::string_view person,
                                                                      const records::StatedRoles& roles,
                                                                      std::int64_t at) override;
  // At the room's next place to read; a room without one is a failure.
  [[nodiscard]] expected<void, records::RecordError> settle_role_chain(std::string_view room) override;
  [[nodiscard]] expected<std::optional<records::RoleHolders>, records::RecordError> current_role_holders(
      std::string_view room, const std::function<bool(std::string_view person)>& person_has_member) override;
  [[nodiscard]] expected<void, records::RecordError> put_room_name(
      std::string_view room, std::string_view name, const std::optional<std::string>& description) override;

  // The StoreError behind an error of a check run against this adapter.
  StoreError store_error(const records::RecordError& error) { return failure_.take(error); }

 private:
  Store& store_;
  detail::HeldFailure failure_;
};

// records::accept_display_name_record against this store: refusals are
// outcomes, store failures come back as the store raised them.
[[nodiscard]] expected<records::DisplayNameOutcome, StoreError> accept_display_name_record(
    StoreDisplayNames& names, std::string_view room, const records::RecordIn& record,
    const std::function<bool(std::string_view person)>& present, const std::optional<std::string>& own_person,
    std::int64_t now_ms);

// records::apply_room_content against this store: its refusals are Refused
// with their texts, store failures come back as the store raised them.
[[nodiscard]] expected<records::RoomNameOutcome, StoreError> apply_room_content(
    StoreRoomNames& names, std::string_view room, const records::MessageContent::Room& content,
    std::string_view author, bool author_is_agent,
    const std::function<bool(std::string_view person)>& person_has_member, std::int64_t at,
    bool room_change_mark);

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
