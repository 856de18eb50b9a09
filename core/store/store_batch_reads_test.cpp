// The readers that take many keys at once give, key by key, exactly what
// the single readers give, for keys with rows, keys without, and hidden or
// damaged rows.
#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/people.h"
#include "core/store/profiles.h"
#include "core/store/record_adapters.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

// The person part of this store's identity. SetUp appends "/laptop" to it for set_identity and
// uses it bare as room owner, admin and mentioned person, so the person-keyed readers are asked
// for the bare text.
constexpr const char* kBatchMe = "0123456789abcdef0123456789abcdef";
const std::string kBatchBob(32, 'b');
const std::string kBatchCy(32, 'c');

class StoreBatchReadsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A failed ASSERT in the base SetUp leaves only that function, so stop here before store_ is
    // dereferenced.
    if (HasFatalFailure()) return;
    Store& s = *store_;
    ASSERT_TRUE(set_identity(s, std::string(kBatchMe) + "/laptop"));
    ASSERT_TRUE(insert_new_room(s, "r1", "r1", RoomRoles{.owner = kBatchMe, .admins = {kBatchBob}}));
    ASSERT_TRUE(insert_new_room(s, "r2", "r2", RoomRoles{.owner = kBatchMe}));
    // The roles differ from room to room: r1 has an owner and an admin, r2 only an owner, p1 two
    // admins and no owner set.
    ASSERT_TRUE(insert_new_room(s, "p1", "p1", RoomRoles{.admins = {kBatchMe, kBatchBob}}));
    ASSERT_TRUE(StoreRoomNames(s).put_room_name("r1", "Plans", std::nullopt));
    // Bob is stored with a nickname and Cy without one, so the nickname readers meet a person who
    // is known but has no nickname.
    ASSERT_TRUE(remember_person_key_rows(s, kBatchBob, Bytes(32, 2), std::string("bob.001"), 1));
    ASSERT_TRUE(remember_person_key_rows(s, kBatchCy, Bytes(32, 3), std::nullopt, 1));
    // Bob has a profile only in r1 and Cy only in r2, so a pair such as (r1, Cy) must come back
    // without a name even though both the room and the person have rows.
    testing::exec(
        s.connection(),
        "INSERT INTO profiles (room, person, name, at, record, sig) VALUES (?1, ?2, 'Bob B', 1, '', ''), "
        "(?3, ?4, 'Cy', 1, '', '')",
        {"r1", kBatchBob, "r2", kBatchCy});
    int n = 0;
    for (const std::string& author : {kBatchBob + "/pad", kBatchCy + "/phone", kBatchBob + "/new"}) {
      StoredMessage m;
      // The counter moves before the room is chosen, so the second pass makes m2 in r2 by Cy,
      // while m1 and m3 land in r1 from two devices of Bob.
      m.id = "m" + std::to_string(++n);
      m.room = n == 2 ? "r2" : "r1";
      m.author = author;
      m.sent_at = n;
      m.text = "t";
      ASSERT_TRUE(insert_message(s, m));
      ASSERT_TRUE(add_mention(
          s, m.id,
          {{records::Mention::Person{kBatchMe}}, {records::Mention::Agent{kBatchBob, "0123456789ab"}}}));
      ASSERT_TRUE(add_message_file(
          s, m.id,
          {{"a.png", 1, "image/png", "ref", "k", "h"}, {"b.pdf", 2, "application/pdf", "ref2", "k", "h"}}));
    }
    // m3's author is a device not accepted yet: its mentions are hidden.
    ASSERT_TRUE(note_unaccepted_device(s, kBatchBob + "/new", kBatchBob, Bytes(32, 9)));
  }
};

// The last key of each list has no rows at all. The batch readers leave such a key out of their
// map, where the single readers give an empty optional or an empty list, so the comparisons below
// first turn a missing key into that empty value.
TEST_F(StoreBatchReadsTest, EachKeyEqualsItsSingleRead) {
  const Store& s = *store_;
  const std::vector<std::string> rooms = {"r1", "r2", "p1", "gone"};
  const std::vector<std::string> persons = {kBatchBob, kBatchCy, kBatchMe, "nobody"};
  const std::vector<std::string> messages = {"m1", "m2", "m3", "m9"};
  auto roles = rooms_roles(s, rooms);
  auto names = room_names(s, rooms);
  auto nicknames = person_nicknames(s, persons);
  auto profiles = profile_names_in_rooms(s, rooms);
  auto mentions = messages_mentions(s, messages);
  auto files = messages_files(s, messages);
  ASSERT_TRUE(roles && names && nicknames && profiles && mentions && files);
  for (const std::string& room : rooms) {
    SCOPED_TRACE(room);
    auto one = room_roles(s, room);
    ASSERT_TRUE(one);
    EXPECT_EQ(roles->contains(room), one->has_value());
    if (*one) {
      EXPECT_EQ(roles->at(room), **one);
    }
    auto name = room_name(s, room);
    ASSERT_TRUE(name);
    EXPECT_EQ(names->contains(room) ? std::optional(names->at(room)) : std::nullopt, *name);
    for (const std::string& person : persons) {
      SCOPED_TRACE(person);
      auto in_room = profile_name_in_room(s, room, person);
      ASSERT_TRUE(in_room);
      // The profile map is keyed by room and person together, so all sixteen pairs are looked up,
      // not just the two that have rows.
      auto found = profiles->find({room, person});
      EXPECT_EQ(found != profiles->end() ? std::optional(found->second) : std::nullopt, *in_room);
    }
  }
  for (const std::string& person : persons) {
    SCOPED_TRACE(person);
    auto one = person_nickname(s, person);
    ASSERT_TRUE(one);
    EXPECT_EQ(nicknames->contains(person) ? std::optional(nicknames->at(person)) : std::nullopt, *one);
  }
  for (const std::string& id : messages) {
    SCOPED_TRACE(id);
    auto one_mentions = message_mentions(s, id);
    auto one_files = message_files(s, id);
    ASSERT_TRUE(one_mentions && one_files);
    EXPECT_EQ(mentions->contains(id) ? mentions->at(id) : std::vector<MentionRow>{}, *one_mentions);
    EXPECT_EQ(files->contains(id) ? files->at(id) : std::vector<MessageFile>{}, *one_files);
  }
  // Only m1 and m2 have an entry: m3 is left out of the map rather than mapped to an empty list,
  // and m9 has no rows.
  EXPECT_EQ(mentions->size(), 2u);  // m3's are hidden
  // Hiding covers mentions but not files, so m3 still counts here beside m1 and m2.
  EXPECT_EQ(files->size(), 3u);
}

// A damaged roles row of a listed room fails the read as room_roles does;
// one of a room not listed is not read.
TEST_F(StoreBatchReadsTest, ADamagedRolesRowFailsOnlyWhenListed) {
  testing::exec(store_->connection(), "UPDATE room_roles SET admins = 'not json' WHERE room = 'r2'");
  // The single reader's own error serves as the expected text, so the two readers are held
  // together without spelling the words out here.
  auto single = room_roles(*store_, "r2");
  ASSERT_FALSE(single);
  auto listed = rooms_roles(*store_, {"r1", "r2"});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), single.error().message());
  EXPECT_TRUE(rooms_roles(*store_, {"r1"}));
}

}  // namespace
}  // namespace nolvane::core::store
