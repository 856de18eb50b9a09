// Helpers for the room tests: stores with an identity and an account key,
// rooms made on one of them, key packages of another.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "core/rooms/create_room.h"
#include "core/rooms/groups.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/roles.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"

namespace nolvane::core::rooms::testing {

using store::testing::TempDir;

inline std::int64_t now_ms() { return *read_clock_ms(); }

// A 32-character person id made of one repeated hex digit.
inline std::string person_id(char digit) { return std::string(32, digit); }

// Person ids that several room tests name.
inline const std::string kP = person_id('a');
inline constexpr const char* kAlicePerson = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

// A new store at `dir/name.db` whose identity is `identity`, with a new
// account key or the person's stored one (another device of the person).
inline store::Store open_store(const TempDir& dir, std::string_view name, std::string_view identity,
                               const std::optional<Bytes>& account_key_pair = std::nullopt) {
  store::Store s = store::testing::open_real(dir.path() / (std::string(name) + ".db"));
  if (account_key_pair) {
    if (auto adopted = adopt_account_key(s, *account_key_pair); !adopted) {
      throw std::runtime_error(adopted.error().message());
    }
  } else if (auto made = make_account_key(s); !made) {
    throw std::runtime_error(made.error().message());
  }
  if (auto set = set_identity(s, identity); !set) throw std::runtime_error(set.error().message());
  return s;
}

// A room made on `store` by create_room, then given `roles` at place 0.
inline void make_room(store::Store& store, std::string_view room, const store::RoomRoles& roles) {
  if (auto made = create_room(store, room, room); !made) throw std::runtime_error(made.error().message());
  if (auto put = put_room_roles(store, room, roles, 0, std::nullopt); !put) {
    throw std::runtime_error(put.error().message());
  }
}

// A single-use key package of the store's identity, as the relay hands it out.
inline Bytes key_package_of(store::Store& store) {
  auto own = rooms::own_signer(store);
  if (!own) throw std::runtime_error(own.error().message());
  auto bundle = mls::new_key_package(store.mls().storage(), own->signer, own->credential, false, now_ms());
  if (!bundle) throw std::runtime_error(bundle.error().text);
  return mls::key_package_message(bundle->key_package);
}

inline std::int64_t count_rows(store::Store& store, std::string_view sql, store::Params params = {}) {
  return store::testing::count(store.connection(), sql, params);
}

}  // namespace nolvane::core::rooms::testing
