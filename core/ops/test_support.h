// People, keys and steps that the tests of relay operations over real stores
// share.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/bytes.h"
#include "base/expected.h"
#include "core/rooms/groups.h"
#include "core/rooms/test_rooms.h"
#include "core/store/store_error.h"
#include "crypto/ed25519.h"

namespace nolvane::core::net::testing {

// P, whose devices are looked up, and Q, another person with device E.
inline const std::string kP = rooms::testing::person_id('b');
inline const std::string kQ = rooms::testing::person_id('c');
inline const std::string kE = kQ + "/desk";
inline const std::string kD1 = kP + "/desk";
inline const std::string kD2 = kP + "/laptop";
inline const Bytes kSig1(32, 0x11), kSig2(32, 0x22);

// Two devices sharing a room, for the repair tests.
inline const std::string kAlice = rooms::testing::person_id('a') + "/desk";
inline const std::string kBob = rooms::testing::person_id('b') + "/laptop";

inline const std::int64_t kNow = rooms::testing::now_ms();
inline constexpr std::string_view kRoom = "r1";

// An account key and the one that replaces it.
inline const crypto::Ed25519KeyPair& old_key() {
  static const crypto::Ed25519KeyPair key = crypto::ed25519_from_seed(Bytes(32, 0x01));
  return key;
}
inline const crypto::Ed25519KeyPair& new_key() {
  static const crypto::Ed25519KeyPair key = crypto::ed25519_from_seed(Bytes(32, 0x02));
  return key;
}

inline const rooms::SeenPairCheck kAllVouched = [](std::string_view, BytesView, bool) { return true; };

// A step the test builds on: its error ends the test.
void must(const auto& got, const char* step) {
  if (!got) throw std::runtime_error(std::string(step) + ": " + got.error().message());
}
template <class T>
T must(expected<T, store::StoreError> got) {
  if (!got) throw std::runtime_error(got.error().message());
  if constexpr (!std::is_void_v<T>) return std::move(*got);
}

}  // namespace nolvane::core::net::testing
