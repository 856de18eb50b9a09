// This account's display-name records and the checks of stored ones.
#include "core/store/display_names.h"

#include <fmt/format.h>

#include <optional>

#include "base/encoding.h"
#include "core/records/profile.h"
#include "core/store/account_key.h"
#include "core/store/helpers.h"
#include "core/store/identity.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "proto/identity.h"

namespace nolvane::core::store {

expected<records::RecordIn, StoreError> make_profile_record(const Store& store, std::string_view room,
                                                            std::string_view name) {
  // The identity is looked up before the key, so a store without one answers Invalid and never
  // reaches the key checks.
  NV_TRY(auto own, own_identity_text(store));
  if (!own) return unexpected(StoreError::invalid("this store has no identity yet"));
  NV_TRY(crypto::SecretBytes stored, account_key_pair(store));
  auto pair = parse_account_key(stored);
  if (!pair) {
    // The key text comes from this store itself, so a parse failure means damaged data and is
    // reported as Corrupt.
    return unexpected(
        StoreError::corrupt(fmt::format("the stored account key is damaged: {}", pair.error())));
  }
  NV_TRY(std::int64_t at, now_ms(store));
  return as_store_result(
      records::make_display_name_record(*pair, std::string(proto::person_of(*own)), room, name, at));
}

expected<bool, StoreError> verify_profile_record(const Store& store, std::string_view person,
                                                 std::string_view record, std::string_view sig) {
  NV_TRY(auto own, own_identity_text(store));
  // The own person is the identity's part before its first "/": compared
  // with the whole identity, this account's own records would never check out.
  std::optional<Bytes> key;
  // Without an identity no person counts as the own one, and the lookup falls through to the
  // person's held key.
  if (own && std::string(proto::person_of(*own)) == person) {
    NV_TRY(key, account_public_key(store));
  } else {
    NV_TRY(key, person_account_key(store, person));
  }
  std::optional<Bytes> signature = hex_decode(sig);
  // Both must be present before they are dereferenced below. A failing store read has already
  // returned as an error, so false here means only that the record cannot be verified.
  if (!key || !signature) return false;
  return records::verify_display_name_signature(*key, record, *signature);
}

expected<std::vector<ProfileRow>, StoreError> room_profiles(const Store& store, std::string_view room) {
  NV_TRY(std::vector<ProfileRow> rows, room_profile_rows(store, room));
  std::vector<ProfileRow> kept;
  for (ProfileRow& row : rows) {
    // A false answer drops just this row, while a store error ends the whole call and no partial
    // list is returned.
    NV_TRY(bool good, verify_profile_record(store, row.person, row.record, row.sig));
    // Moved only after the check, which still reads the row's texts.
    if (good) kept.push_back(std::move(row));
  }
  return kept;
}

}  // namespace nolvane::core::store
