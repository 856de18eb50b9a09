#include "core/store/record_adapters.h"

#include <fmt/format.h>

#include <limits>

#include "base/json.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/store_impl.h"
#include "proto/identity.h"

namespace nolvane::core::store {

using records::RecordError;

StoreError store_error_of(const RecordError& error) {
  switch (error.kind()) {
    case RecordError::Kind::Refused:
      return StoreError::refused(error.text());
    case RecordError::Kind::Corrupt:
      return StoreError::corrupt(error.text());
    case RecordError::Kind::Invalid:
    case RecordError::Kind::Crypto:
    case RecordError::Kind::System:
      return StoreError::db(error.text());
    case RecordError::Kind::Store:
      break;
  }
  return StoreError::internal("a record check lost the store's failure: " + error.text());
}

StoreError detail::HeldFailure::take(const RecordError& error) {
  // Both conditions matter: an error of another kind is the check's own verdict and is translated
  // from its own text, even if a failure is held.
  if (error.kind() == RecordError::Kind::Store && held_) {
    StoreError held = std::move(*held_);
    // Moving out of an optional leaves it engaged, so without the reset a later Store error could
    // be answered with this old failure.
    held_.reset();
    return held;
  }
  return store_error_of(error);
}

// ---- display names ----

expected<std::optional<Bytes>, RecordError> StoreDisplayNames::person_account_key(
    std::string_view person) const {
  // The store:: prefix is needed here and in the similar methods below: the bare name would find
  // this member function and not the free function.
  return failure_.hold(store::person_account_key(store_, person));
}

expected<bool, RecordError> StoreDisplayNames::person_posted_in_room(std::string_view room,
                                                                     std::string_view person) const {
  // The person is the part of the author before the first slash: for "ann/phone" instr gives 4 and
  // substr takes 3 characters, "ann". An author without a slash matches nobody. EXISTS yields one
  // row even when no message matches, so query_one has a row to read.
  return failure_.hold(store_.connection().query_one<bool>(
      "SELECT EXISTS(SELECT 1 FROM messages WHERE room = ?1 AND instr(author, '/') > 0 AND "
      "substr(author, 1, instr(author, '/') - 1) = ?2)",
      {room, person}, [](const Row& r) { return r.flag(0); }));
}

expected<bool, RecordError> StoreDisplayNames::put_profile(std::string_view room, std::string_view person,
                                                           std::string_view name, std::int64_t at,
                                                           std::string_view record, std::string_view sig) {
  return failure_.hold(store::put_profile(store_, room, person, name, at, record, sig));
}

expected<records::DisplayNameOutcome, StoreError> accept_display_name_record(
    StoreDisplayNames& names, std::string_view room, const records::RecordIn& record,
    const std::function<bool(std::string_view person)>& present, const std::optional<std::string>& own_person,
    std::int64_t now_ms) {
  auto outcome = records::accept_display_name_record(names, room, record, present, own_person, now_ms);
  if (!outcome) return unexpected(names.store_error(outcome.error()));
  return *outcome;
}

std::optional<std::string> display_name_record_person(std::string_view record) {
  auto value = json::parse(record);
  if (!value) return std::nullopt;
  const json::Value* person = value->find("person");
  const std::string* text = person ? person->if_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  // The text is copied out because the parsed value that owns it ends with this function.
  return *text;
}

expected<DisplayNameCounts, StoreError> apply_display_name_record(
    Store& store, std::string_view room, const std::vector<records::RecordIn>& records,
    const std::function<bool(std::string_view person)>& person_has_member, std::int64_t now_ms) {
  NV_TRY(std::optional<std::string> own, own_identity_text(store));
  std::optional<std::string> own_person;
  // A store without an identity leaves own_person empty, and the checks are told so instead of
  // failing.
  if (own) own_person = std::string(proto::person_of(*own));

  StoreDisplayNames names(store);
  DisplayNameCounts counts;
  for (const records::RecordIn& record : records) {
    // Qualified because the argument types also bring the records function of the same name into
    // an unqualified lookup.
    NV_TRY(records::DisplayNameOutcome outcome,
           store::accept_display_name_record(names, room, record, person_has_member, own_person, now_ms));
    switch (outcome.kind) {
      case records::DisplayNameOutcome::Kind::Stored:
        ++counts.stored;
        break;
      case records::DisplayNameOutcome::Kind::NotNewer:
        break;
      case records::DisplayNameOutcome::Kind::Refused: {
        // The refused text may not even parse, so the person is looked up leniently: the record
        // "{" is noted under "unknown".
        const std::string person = display_name_record_person(record.record).value_or("unknown");
        // The note is written before the count goes up, and a note that cannot be written ends the
        // whole call.
        NV_TRY_VOID(add_profile_note(store, room, person, outcome.reason, now_ms));
        ++counts.refused;
        break;
      }
    }
  }
  return counts;
}

// ---- room names ----

expected<bool, RecordError> StoreRoomNames::is_private_chat(std::string_view room) {
  // The lambda is called on the spot so that NV_TRY returns a StoreError into hold; used directly
  // in the method it would return past hold, and the failure would not be kept.
  return failure_.hold([&]() -> expected<bool, StoreError> {
    NV_TRY(std::optional<RoomRoles> roles, room_roles(store_, room));
    // A room with no stored roles counts as not private.
    return roles && roles->is_private();
  }());
}

expected<std::optional<std::pair<std::string, std::optional<std::string>>>, RecordError>
StoreRoomNames::room_name_and_description(std::string_view room) {
  using NameAndDescription = std::pair<std::string, std::optional<std::string>>;
  // No row gives an empty result, while a row with a NULL description gives the name with an empty
  // description.
  return failure_.hold(store_.connection().query_optional<NameAndDescription>(
      "SELECT name, description FROM room_names WHERE room = ?1", {room},
      [](const Row& r) -> expected<NameAndDescription, StoreError> {
        NV_TRY(std::string name, r.text(0));
        NV_TRY(std::optional<std::string> description, r.opt_text(1));
        return NameAndDescription{std::move(name), std::move(description)};
      }));
}

expected<std::optional<std::string>, RecordError> StoreRoomNames::room_added_by(std::string_view room) {
  return failure_.hold([&]() -> expected<std::optional<std::string>, StoreError> {
    // A trust row without an adder says as much as no row.
    NV_TRY(auto added_by, store_.connection().query_optional<std::optional<std::string>>(
                              "SELECT added_by FROM room_trust WHERE room = ?1", {room},
                              [](const Row& r) { return r.opt_text(0); }));
    // The query has two levels of optional: the outer one is empty when there is no row, the inner
    // one when added_by is NULL. Both come back as one empty optional.
    if (!added_by) return std::optional<std::string>{};
    return std::move(*added_by);
  }());
}

expected<std::optional<std::string>, RecordError> StoreRoomNames::own_identity_text() {
  return failure_.hold(store::own_identity_text(store_));
}

expected<bool, RecordError> StoreRoomNames::room_roles_trusted(std::string_view room) {
  return failure_.hold(store::room_roles_trusted(store_, room));
}

expected<void, RecordError> StoreRoomNames::put_role_confirm(std::string_view room, std::string_view person,
                                                             const records::StatedRoles& roles,
                                                             std::int64_t at) {
  // Record numbers are stored as signed 64-bit; a larger one would wrap
  // into a head that some stored record might match.
  if (roles.n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    // The refusal goes through hold like a store failure, so the caller gets it back as Refused.
    // The void is spelled out because it cannot be deduced from a bare unexpected.
    return failure_.hold<void>(unexpected(StoreError::refused("the stated role record number is too large")));
  }
  // The cast keeps the value, since the test above let through at most 2^63 - 1.
  return failure_.hold(store::put_role_confirm(store_, room, person, static_cast<std::int64_t>(roles.n),
                                               roles.hash, at, roles.effective, roles.keys));
}

expected<void, RecordError> StoreRoomNames::settle_role_chain(std::string_view room) {
  return failure_.hold([&]() -> expected<void, StoreError> {
    NV_TRY(auto next_seq, store_.connection().query_optional<std::int64_t>(
                              "SELECT next_seq FROM room_sync WHERE room = ?1", {room},
                              [](const Row& r) { return r.integer(0); }));
    // Settling needs a place in the room's sequence, so a missing row is reported and not replaced
    // by a default such as 0.
    if (!next_seq) {
      return unexpected(StoreError::invalid(
          fmt::format("no read position for room {}: a room gets one when it is created or joined", room)));
    }
    // The interface passes no time to this method, so it is read through the store.
    NV_TRY(std::int64_t now, now_ms(store_));
    return store::settle_role_chain(store_, room, *next_seq, now);
  }());
}

expected<std::optional<records::RoleHolders>, RecordError> StoreRoomNames::current_role_holders(
    std::string_view room, const std::function<bool(std::string_view person)>& person_has_member) {
  return failure_.hold(store::current_role_holders(store_, room, person_has_member));
}

expected<void, RecordError> StoreRoomNames::put_room_name(std::string_view room, std::string_view name,
                                                          const std::optional<std::string>& description) {
  return failure_.hold([&]() -> expected<void, StoreError> {
    // On a second name for the room both columns are replaced, so a name that comes without a
    // description sets an earlier description to NULL.
    NV_TRY_VOID(store_.connection().execute(
        "INSERT INTO room_names (room, name, description) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(room) DO UPDATE SET name = excluded.name, description = excluded.description",
        {room, name, description}));
    return {};
  }());
}

expected<records::RoomNameOutcome, StoreError> apply_room_content(
    StoreRoomNames& names, std::string_view room, const records::MessageContent::Room& content,
    std::string_view author, bool author_is_agent,
    const std::function<bool(std::string_view person)>& person_has_member, std::int64_t at,
    bool room_change_mark) {
  auto outcome = records::apply_room_content(names, room, content, author, author_is_agent, person_has_member,
                                             at, room_change_mark);
  // The error must be resolved by the adapter the check ran on, since that object holds the
  // failure.
  if (!outcome) return unexpected(names.store_error(outcome.error()));
  return *outcome;
}

}  // namespace nolvane::core::store
