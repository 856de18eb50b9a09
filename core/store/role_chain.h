// Which prefix of a room's stored role chain this device accepts, whether the room's roles still
// wait for the adder's statement, and the failures noted on the way.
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
#include "core/records/message.h"
#include "core/records/role_record.h"
#include "core/store/store.h"
#include "core/store/store_error.h"
#include "core/store/types.h"

namespace nolvane::core::store {

// The roles a record states, as room_roles keeps them; a private chat's two
// people are its admins.
RoomRoles roles_from_record(const records::RoleRecord& record);

// True while an added device waits for its adder's statement of the chain.
[[nodiscard]] expected<bool, StoreError> roles_await_confirmation(const Store& store, std::string_view room);

[[nodiscard]] inline expected<bool, StoreError> room_roles_trusted(const Store& store,
                                                                   std::string_view room) {
  return roles_await_confirmation(store, room);
}

// The adder's statement while awaiting confirmation, else role_good.
[[nodiscard]] expected<std::optional<RoleChainHead>, StoreError> role_chain_state(const Store& store,
                                                                                  std::string_view room);

// The newest record accepted for a trusted room, and the member generation
// at which its roles were stored.
struct RoleGood {
  std::int64_t n = 0;
  std::string hash;
  std::int64_t member_gen = 0;
  bool operator==(const RoleGood&) const = default;
};

// The adder's statement of the chain head, and when the entry carrying it was placed.
struct RoleConfirm {
  std::int64_t n = 0;
  std::string hash;
  std::int64_t at = 0;
  bool operator==(const RoleConfirm&) const = default;
};

[[nodiscard]] expected<std::optional<RoleGood>, StoreError> role_good(const Store& store,
                                                                      std::string_view room);

[[nodiscard]] expected<std::optional<RoleConfirm>, StoreError> role_confirm(const Store& store,
                                                                            std::string_view room);

// Only a strictly newer record replaces the row.
[[nodiscard]] expected<void, StoreError> put_role_good(Store& store, std::string_view room, std::int64_t n,
                                                       std::string_view hash, std::int64_t member_gen);

[[nodiscard]] expected<std::optional<std::int64_t>, StoreError> role_good_gen_for(const Store& store,
                                                                                  std::string_view room,
                                                                                  std::int64_t n,
                                                                                  std::string_view hash);

// Only the adder's statement is kept; an older head than the stored one is ignored.
[[nodiscard]] expected<void, StoreError> put_role_confirm(
    Store& store, std::string_view room, std::string_view sender, std::int64_t n, std::string_view hash,
    std::int64_t at, const std::optional<records::EffectiveIn>& effective,
    const std::map<std::string, std::string>& keys);

[[nodiscard]] expected<std::map<std::string, std::string>, StoreError> stated_fingerprints_of(
    const Store& store, std::string_view room);

[[nodiscard]] expected<bool, StoreError> stated_keys_differ(const Store& store, std::string_view room);

// The first failure stays until cleared.
[[nodiscard]] expected<void, StoreError> note_role_failed(Store& store, std::string_view room, std::int64_t n,
                                                          std::int64_t at);

[[nodiscard]] expected<void, StoreError> clear_role_failed(Store& store, std::string_view room);

[[nodiscard]] expected<void, StoreError> note_role_holders_failed(Store& store, std::string_view room,
                                                                  std::int64_t at);

[[nodiscard]] expected<std::optional<RoleChainFailure>, StoreError> room_role_failures(const Store& store,
                                                                                       std::string_view room);

// While a room is read: notes a dispute when the relay's holders disagree
// with the newest record (the given text, else the stored one); when they
// agree and the roles await confirmation, holders with a row go back to
// generation 0 (own transaction).
[[nodiscard]] expected<void, StoreError> refresh_member_gens(Store& store, std::string_view room,
                                                             const records::RoleHolders& holders,
                                                             const std::optional<std::string>& newest_record);

[[nodiscard]] expected<ChainCheck, StoreError> check_role_chain(const Store& store, std::string_view room,
                                                                std::int64_t now);

// The newest record of the chain's good prefix at the current time.
[[nodiscard]] expected<std::optional<records::HashedRoleRecord>, StoreError> verify_room_roles(
    const Store& store, std::string_view room);

// Acts on check_role_chain: drops failing records, notes failures, and
// moves role_good and room_roles forward on success.
[[nodiscard]] expected<void, StoreError> settle_role_chain(Store& store, std::string_view room,
                                                           std::int64_t at_seq, std::int64_t now);

}  // namespace nolvane::core::store
