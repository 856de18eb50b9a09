// Rooms, keys and directory answers that the tests of the who-started-over
// check share with those of the room read that runs it.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/encoding.h"
#include "base/json.h"
#include "core/ops/test_support.h"
#include "core/outbox/outbox.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "crypto/ed25519.h"
#include "mls/group.h"
#include "mls/group_store.h"

namespace nolvane::core::net::testing {

inline Bytes key_of(char seed) {
  return crypto::ed25519_from_seed(Bytes(32, static_cast<std::uint8_t>(seed))).public_key;
}

// Key packages of any identities, made in `maker`'s MLS storage under their
// own signature keys: the room step does not look at vouches, and thousands of
// stores would be far too slow.
inline std::vector<Bytes> packages_of(store::Store& maker, const std::vector<std::string>& identities) {
  static std::uint32_t made = 0;
  std::vector<Bytes> out;
  for (const std::string& identity : identities) {
    // A group takes each signature key once.
    Bytes seed(32, 0x44);
    ++made;
    for (int i = 0; i < 4; ++i) seed[i] = static_cast<std::uint8_t>(made >> (8 * i));
    const crypto::Ed25519KeyPair pair = crypto::ed25519_from_seed(seed);
    const mls::Signer signer{pair.seed.copy(), pair.public_key};
    auto bundle =
        mls::new_key_package(maker.mls().storage(), signer, mls::basic_credential(identity), false, kNow);
    if (!bundle) throw std::runtime_error(bundle.error().text);
    out.push_back(mls::key_package_message(bundle->key_package));
  }
  return out;
}

// Puts `identities` into a new room of `e` as if this device's change adding them had been
// placed and read.
inline void room_with(store::Store& e, store::Store& maker, std::string_view room,
                      const std::vector<std::string>& identities) {
  rooms::testing::make_room(e, room, store::RoomRoles{.owner = kQ});
  const std::string id = "add-" + std::string(room);
  must(outbox::enqueue_change(e, room, id, packages_of(maker, identities), {}, kNow), "add");
  must(outbox::record_post_answer(e, room, id, outbox::outcome::Accepted{1}), "placed");
  must(rooms::apply_own_key_change(e, room), "merge");
  store::testing::exec(e.connection(), "DELETE FROM outbox WHERE local_id = ?1", {id});
}

inline std::string directory_entry(std::string_view person, const Bytes& key, std::string_view nickname) {
  json::Value ok;
  ok.set("person", person);
  ok.set("nickname", nickname);
  ok.set("accountKey", hex_encode(key));
  ok.set("devices", json::Value(json::Array{}));
  return R"("ok":)" + json::write(ok);
}

}  // namespace nolvane::core::net::testing
