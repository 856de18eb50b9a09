/*
 * Builds a synthetic store whose contents depend only on the loop index and the given shape, so
 * that equal shapes give the same rooms, senders, texts and times. seed_store writes the identity
 * first, then opens one transaction for authors, rooms and messages, calling the smaller helpers
 * inside it. Rooms come before the messages that name them, and a message before its mention and
 * file. Each result passes through must, so the first failure ends the seeding with an exception.
 */
#include "tests/host/seed/seed.h"

#include <fstream>
#include <stdexcept>
#include <vector>

#include "base/encoding.h"
#include "core/files/keep_times.h"
#include "core/files/kept_place.h"
#include "core/files/paths.h"
#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/ops/room_files.h"
#include "core/records/message.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/kept_files.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/record_adapters.h"

namespace nolvane::seed {
namespace {

namespace store = core::store;

// Takes any result that tests as a boolean. Callers that need the value keep the result in a
// variable and read it only after this check.
template <typename T>
void must(const T& result, const char* step) {
  if (!result) throw std::runtime_error(step);
}

// One key for every seeded file: what is measured is reading them, not
// their secrecy.
const Bytes kFileKey(core::files::kFileKeySize, 0xaa);

}  // namespace

// Pads with 'b' to 32 characters, the length of kSeedMe. For example, i = 23 gives 1003 after 28
// letters, the same person as i = 3.
std::string seed_person(int i) {
  std::string id = std::to_string(1000 + i % kSeedAuthors);
  return std::string(32 - id.size(), 'b') + id;
}

void add_seed_message(store::Store& s, std::string_view room, std::string_view id, int author,
                      std::int64_t sent_at, std::string_view text) {
  store::StoredMessage m;
  m.id = std::string(id);
  m.room = std::string(room);
  m.author = seed_person(author) + "/phone";
  m.sent_at = sent_at;
  m.text = std::string(text);
  must(store::insert_message(s, m), "message");
}

void add_seed_room(store::Store& s, std::string_view room, std::string_view name) {
  must(store::insert_new_room(s, std::string(room), std::string(room), store::RoomRoles{.owner = kSeedMe}),
       "room");
  must(store::StoreRoomNames(s).put_room_name(std::string(room), std::string(name), std::nullopt), "name");
}

void add_kept_file(store::Store& s, std::string_view room, std::string_view message, std::string_view ref,
                   std::string_view name, std::string_view mime, BytesView plain) {
  Bytes sealed;
  core::files::MemorySource source(plain);
  core::files::MemorySink sink(sealed);
  auto info = core::files::seal_file_with_key(source, sink, kFileKey);
  must(info, "seal");
  auto path = core::files::kept_file_path(s, room, ref);
  must(path, "kept path");
  must(core::files::make_kept_files_folder(path->parent_path()), "kept folder");
  // The file is created before the stream opens it, so the stream truncates and fills an existing
  // file instead of creating one with default permissions.
  must(core::files::create_private_file(*path), "kept copy");
  {
    std::ofstream out(*path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
    // Flushed by hand because the stream's destructor would drop a write error, and the rows below
    // would then record a copy that is incomplete on disk.
    if (!out.flush()) throw std::runtime_error("kept copy write");
  }
  // The recorded size is that of the plain bytes, not of the sealed copy, while the digest is the
  // one sealing returned.
  must(store::add_message_file(s, message,
                               {{std::string(name), plain.size(), std::string(mime), std::string(ref),
                                 hex_encode(kFileKey), hex_encode(info->digest)}}),
       "file");
  must(store::mark_file_kept(s, room, ref, 1'000, core::net::kept_copy_reader(s)), "mark kept");
}

void seed_store(store::Store& s, const SeedShape& shape) {
  must(store::make_account_key(s), "account key");
  must(store::set_identity(s, kSeedMe + "/desk"), "identity");
  must(store::remember_own_person(s, "ann.001"), "own person");
  auto tx = store::Transaction::begin(s.connection());
  must(tx, "begin");
  for (int p = 0; p < kSeedAuthors; ++p)
    must(store::remember_person_key_rows(s, seed_person(p), Bytes(32, static_cast<std::uint8_t>(p + 1)),
                                         "person." + std::to_string(100 + p), 1),
         "person");
  for (int r = 0; r < shape.rooms; ++r)
    add_seed_room(s, "room" + std::to_string(r), "Room " + std::to_string(r));
  // Messages outside the big room; also how far the big room's times are shifted when it is to be
  // newest.
  const int rest = shape.messages - shape.big_room_messages;
  for (int i = 0; i < shape.messages; ++i) {
    const bool big = i < shape.big_room_messages;
    const std::string id = "m" + std::to_string(i);
    // The modulus keeps other messages out of room0: with 200 rooms, i = 10000 gives 1 + 50, so
    // room51. A message outside the big room therefore needs at least two rooms, or this divides
    // by zero.
    const std::string room =
        big ? std::string(kSeedBigRoom) : "room" + std::to_string(1 + i % (shape.rooms - 1));
    // With 200000 messages, 10000 of them big, and big_room_newest set, the others get 1000 to
    // 190999 and the big room 191000 to 200999, without overlap. Otherwise time follows i and the
    // big room is oldest.
    const std::int64_t sent_at =
        1'000 + (shape.big_room_newest ? (big ? rest + i : i - shape.big_room_messages) : i);
    add_seed_message(s, room, id, i, sent_at,
                     "message " + std::to_string(i) + " about the garden" +
                         (big && i % 20 == 0 ? std::string(" [Ann](mention:0)") : std::string()) +
                         " and the river");
    if (!big) continue;
    // The same test as for the mention in the text above; the two must change together. Multiples
    // of 20 also pass the next test, so these messages carry a file too.
    if (i % 20 == 0)
      must(store::add_mention(s, id, {core::records::Mention{core::records::Mention::Person{kSeedMe}}}),
           "mention");
    if (i % 10 != 0) continue;
    const std::string name = "p" + std::to_string(i) + ".jpg";
    const std::string ref = "f" + std::to_string(i);
    if (shape.picture) {
      add_kept_file(s, room, id, ref, name, "image/jpeg", *shape.picture);
    } else {
      // Only the row is written here, with made-up key and digest text, so nothing is sealed or
      // put on disk.
      must(store::add_message_file(
               s, id,
               {{name, 5 * 1024 * 1024, "image/jpeg", ref, std::string(64, 'a'), std::string(64, 'b')}}),
           "file");
    }
  }
  must(tx->commit(), "commit");
}

}  // namespace nolvane::seed
