// The store-backed sides of the relay layer's small store interfaces: where a
// gone room is settled (GoneRooms) and what is known of people (KnownPeople),
// both over one identity's store::Store.
//
// Each borrows the store, which must outlive it; one task at a time, like the
// store. Every call runs in a transaction of its own or inside the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/net/refusals.h"
#include "core/ops/directory.h"
#include "core/store/store.h"
#include "core/store/store_error.h"

namespace nolvane::core::net {

class StoreGoneRooms final : public GoneRooms {
 public:
  explicit StoreGoneRooms(store::Store& store) : store_(store) {}
  expected<void, store::StoreError> mark_room_deleted(std::string_view room, std::int64_t at) override;
  expected<void, store::StoreError> mark_room_left(std::string_view room, std::int64_t at) override;

 private:
  store::Store& store_;
};

class StoreKnownPeople final : public KnownPeople {
 public:
  explicit StoreKnownPeople(store::Store& store) : store_(store) {}
  expected<std::optional<Bytes>, store::StoreError> account_key(std::string_view person) override;
  expected<std::optional<std::string>, store::StoreError> nickname(std::string_view person) override;
  // An unaccepted key change, as Store::record_key_change keeps it.
  expected<void, store::StoreError> record_key_change(std::string_view person, BytesView known,
                                                      BytesView answered, std::int64_t at) override;
  // Pins the key on first sight and records the nickname (Store::remember_person).
  expected<void, store::StoreError> remember(std::string_view person, BytesView account_key,
                                             std::string_view nickname) override;

 private:
  store::Store& store_;
};

}  // namespace nolvane::core::net
