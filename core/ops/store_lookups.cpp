/*
 * Forwards each call of the two store interfaces to a free function of the store, passing the
 * borrowed `store_` along. The classes keep no other state, so values and errors reach the caller
 * just as the store gave them.
 */
#include "core/ops/store_lookups.h"

#include "core/store/key_changes.h"
#include "core/store/people.h"
#include "core/store/rooms.h"

namespace nolvane::core::net {

expected<void, store::StoreError> StoreGoneRooms::mark_room_deleted(std::string_view room, std::int64_t at) {
  return store::mark_room_deleted(store_, room, at);
}

expected<void, store::StoreError> StoreGoneRooms::mark_room_left(std::string_view room, std::int64_t at) {
  return store::mark_room_left(store_, room, at);
}

expected<std::optional<Bytes>, store::StoreError> StoreKnownPeople::account_key(std::string_view person) {
  return store::person_account_key(store_, person);
}

expected<std::optional<std::string>, store::StoreError> StoreKnownPeople::nickname(std::string_view person) {
  return store::person_nickname(store_, person);
}

expected<void, store::StoreError> StoreKnownPeople::record_key_change(std::string_view person,
                                                                      BytesView known, BytesView answered,
                                                                      std::int64_t at) {
  return store::record_key_change(store_, person, known, answered, at);
}

// A key that differs from the pinned one comes back as an error. record_key_change can then note
// the new key, which leaves the pinned one in place.
expected<void, store::StoreError> StoreKnownPeople::remember(std::string_view person, BytesView account_key,
                                                             std::string_view nickname) {
  return store::remember_person(store_, person, account_key, std::string(nickname));
}

}  // namespace nolvane::core::net
