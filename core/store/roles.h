// Room roles and member generations: the stored roles and role records, who holds a role, and
// signing a new record of this account.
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
#include "core/records/role_record.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

[[nodiscard]] expected<std::optional<RoomRoles>, StoreError> room_roles(const Store& store,
                                                                        std::string_view room);

// The roles of each listed room that stores them, in one read; each equals
// room_roles of that room, and the first damaged row fails the read.
[[nodiscard]] expected<std::map<std::string, RoomRoles, std::less<>>, StoreError> rooms_roles(
    const Store& store, const std::vector<std::string>& rooms);

// Replaces the room's row; `at_seq` is the argument's, and without
// `member_gen` the room's current counter is stored.
[[nodiscard]] expected<void, StoreError> put_room_roles(Store& store, std::string_view room,
                                                        const RoomRoles& roles, std::int64_t at_seq,
                                                        std::optional<std::int64_t> member_gen);

// put_room_roles only when no row is stored or the stored place is lower.
[[nodiscard]] expected<void, StoreError> put_room_roles_if_newer(Store& store, std::string_view room,
                                                                 const RoomRoles& roles, std::int64_t at_seq,
                                                                 std::optional<std::int64_t> member_gen);

[[nodiscard]] expected<std::vector<records::SignedRoleRecord>, StoreError> role_records(
    const Store& store, std::string_view room);

// Stores a received record unless its number is already stored.
[[nodiscard]] expected<void, StoreError> add_role_record(Store& store, std::string_view room,
                                                         const records::SignedRoleRecord& signed_record);

[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> member_gen(const Store& store,
                                                                           std::string_view room,
                                                                           std::string_view person);

[[nodiscard]] expected<void, StoreError> set_member_gen(Store& store, std::string_view room,
                                                        std::string_view person, std::int64_t gen);

[[nodiscard]] expected<void, StoreError> add_member_gen_zero(Store& store, std::string_view room,
                                                             std::string_view person);

// 0 when the room has no counter.
[[nodiscard]] expected<std::int64_t, StoreError> room_member_gen_counter(const Store& store,
                                                                         std::string_view room);

// After a membership change: newcomers without a row share the raised
// counter, people who left lose their row.
[[nodiscard]] expected<void, StoreError> update_member_gens(Store& store, std::string_view room,
                                                            const std::vector<std::string>& before,
                                                            const std::vector<std::string>& after);

// The stored owner and admins that `accept` takes and that were not
// removed and added again since the roles were stored.
[[nodiscard]] expected<std::optional<records::RoleHolders>, StoreError> current_role_holders(
    const Store& store, std::string_view room, const std::function<bool(std::string_view person)>& accept);

// The people still in the room: the persons of its MLS group's members,
// leaving out identities the relay reported removed, each once, sorted.
[[nodiscard]] expected<std::vector<std::string>, StoreError> room_member_persons(const Store& store,
                                                                                 std::string_view room);

// current_role_holders among room_member_persons.
[[nodiscard]] expected<std::optional<records::RoleHolders>, StoreError> room_role_holders(
    const Store& store, std::string_view room);

// Signs a new record of this account; Refused when `by` is not this
// device's person or the record breaks a rule.
[[nodiscard]] expected<records::SignedRoleRecord, StoreError> sign_role_record(
    const Store& store, const records::RoleRecord& record);

// Of `persons`, the one that has held its place in the room longest: a
// person with a member_gen row before one without, then the lower
// generation, then the lower person id; none for an empty list.
[[nodiscard]] expected<std::optional<std::string>, StoreError> member_gen_of_holder(
    const Store& store, std::string_view room, const std::vector<std::string>& persons);

// The most senior member person other than `me`, preferring `candidates`.
[[nodiscard]] expected<std::optional<std::string>, StoreError> role_holder_member_gens(
    const Store& store, std::string_view room, std::string_view me,
    const std::vector<std::string>& candidates);

// Whom an owner's roles pass to when the owner `me` leaves for good; none
// for a private chat or a room with nobody else.
[[nodiscard]] expected<std::optional<std::string>, StoreError> room_role_holders_checked(
    const Store& store, std::string_view room, std::string_view me);

// Whether `by` still holds a role of `head` among the room's member persons,
// leaving out people removed and added again since the good roles. Passes
// for a room without a stored group.
[[nodiscard]] expected<bool, StoreError> still_holds_role(const Store& store, std::string_view room,
                                                          const records::RoleRecord& head,
                                                          std::string_view by);

// Stores the records a read brought and settles the chain (transaction).
[[nodiscard]] expected<void, StoreError> add_role_records(
    Store& store, std::string_view room, const std::vector<records::SignedRoleRecord>& records,
    std::int64_t next_seq);

// For a read that states no holders: a room awaiting confirmation whose
// newest record is an ordinary room's notes a holder dispute (transaction).
[[nodiscard]] expected<void, StoreError> recheck_role_chain(Store& store, std::string_view room);

// Compares the relay's holders with this device's count of them; notes or
// clears the dispute. Nothing while the roles await confirmation or are
// unknown (transaction).
[[nodiscard]] expected<void, StoreError> check_role_holders(Store& store, std::string_view room,
                                                            const records::RoleHolders& holders);

[[nodiscard]] expected<void, StoreError> set_ready_agents(Store& store, std::string_view room,
                                                          const std::vector<std::string>& agents,
                                                          std::int64_t at);

// (room, fingerprint) of each room awaiting confirmation whose adder stated
// a fingerprint for the person; unreadable statements are passed over.
[[nodiscard]] expected<std::vector<std::pair<std::string, std::string>>, StoreError> stated_fingerprints(
    const Store& store, std::string_view person);

// Notes the room's roles failed at the stated head (else at 0, now).
[[nodiscard]] expected<void, StoreError> mark_roles_failed(Store& store, std::string_view room);

// What this device tells devices it just added: none without a verified
// chain; Refused "this room's roles are not known yet" without roles.
[[nodiscard]] expected<std::optional<VerifiedRoleHolders>, StoreError> verified_role_holders(
    const Store& store, std::string_view room);

}  // namespace nolvane::core::store
