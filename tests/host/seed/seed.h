// Filling a store with rooms and messages for the benchmarks that read a
// large store (reading_bench) and for nolvane-seed-store, which writes the
// store the window and whole-app measurements and the real window's
// screenshots open. Every step that fails
// throws std::runtime_error naming the step; nothing here is for a real
// account: the identity and the authors are made up and no MLS group exists.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "core/store/store.h"

namespace nolvane::seed {

inline const std::string kSeedMe(32, 'a');
inline constexpr std::string_view kSeedBigRoom = "room0";
inline constexpr int kSeedAuthors = 20;

struct SeedShape {
  int rooms = 200;
  int messages = 200'000;  // in all rooms together
  // The big room's share: every tenth with a picture, every twentieth
  // mentioning this person; the other rooms share the rest.
  int big_room_messages = 10'000;
  // Its messages after everybody else's, so that it sorts first and is the
  // room a window opens.
  bool big_room_newest = false;
  // Each picture's kept copy on this computer (stated at its real size);
  // without one every picture is a 5 MiB file held by the relay.
  std::optional<Bytes> picture;
};

// The author of the i-th message, one of kSeedAuthors people.
std::string seed_person(int i);

// Makes the identity (kSeedMe/desk, "ann.001" with an account key), the
// authors, the rooms ("room<r>", named "Room <r>") and the messages, in one
// transaction.
void seed_store(core::store::Store& store, const SeedShape& shape);

// A room owned by this person, with its name; runs in the caller's
// transaction.
void add_seed_room(core::store::Store& store, std::string_view room, std::string_view name);

// One message, its search row included; runs in the caller's transaction.
void add_seed_message(core::store::Store& store, std::string_view room, std::string_view id, int author,
                      std::int64_t sent_at, std::string_view text);

// A file of a message that this computer keeps: sealed under a fixed key, its
// sealed copy in the kept place and recorded as kept, so that photo_data,
// md_file and save_file read it without a relay.
void add_kept_file(core::store::Store& store, std::string_view room, std::string_view message,
                   std::string_view ref, std::string_view name, std::string_view mime, BytesView plain);

}  // namespace nolvane::seed
