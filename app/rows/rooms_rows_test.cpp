/*
 * Checks room_summaries against a store filled through RowsStoreTest's helpers. One large test
 * covers the fields and the sort order together, comparing whole rows by position, so a wrong
 * field and a wrong place both show up. The smaller tests cover an empty store, ties that reach
 * the room id, a missing own identity and a failing read.
 */
#include "app/rows/rooms_rows.h"

#include <gtest/gtest.h>

#include "app/rows/test_store.h"
#include "core/store/role_chain.h"
#include "core/store/rooms.h"

namespace nolvane::app::rows {
namespace {

using testing::kBo;
using testing::kCy;
using testing::kDi;
using testing::kMe;

class RoomSummariesTest : public testing::RowsStoreTest {};

// No identity is stored either, so this also shows that a missing identity is not an error.
TEST_F(RoomSummariesTest, NoRooms) {
  auto rows = room_summaries(store());
  ASSERT_TRUE(rows) << rows.error();
  EXPECT_TRUE(rows->empty());
}

// The rooms are created in an order unlike the expected one, with times chosen to hit each sort
// step: 300, then a tie at 200, then 10, then rooms without messages, then the private chats.
TEST_F(RoomSummariesTest, RowsAndOrder) {
  identity(kMe + "/laptop");
  person(kBo, "bo.311");
  // Ordinary rooms.
  room("garden", owned_by(kMe));
  name("garden", "garden", "about plants");
  message("garden", "g1", kMe + "/laptop", 100);
  message("garden", "g2", kBo + "/pad", 200);
  room("Zeta", owned_by(kMe));
  name("Zeta", "Zeta");
  message("Zeta", "z1", kBo + "/pad", 200, /*deleted=*/true);
  // Gets no name call, so its row falls back to the first 8 characters of the id.
  room("quietroom42", owned_by(kMe));
  // Without roles the room still has to land among the ordinary ones.
  room("noroles", std::nullopt);
  name("noroles", "Old room");
  message("noroles", "n1", kBo + "/pad", 300);
  room("sameA", owned_by(kMe));
  name("sameA", "same");
  room("early", owned_by(kMe));
  name("early", "early");
  message("early", "e1", kBo + "/pad", 10);
  // Private chats.
  room("chatbo", private_chat(kMe, kBo));
  // A private chat must show its peer's name, so neither this name nor this description may appear
  // in the row.
  name("chatbo", "stored name", "never shown");
  profile("chatbo", kBo, "Bo Ek");
  message("chatbo", "c1", kBo + "/pad", 5);
  // This person is neither of the two admins, so no peer can be picked and the name falls back.
  room("chatother", private_chat(kCy, kDi));
  // Marks.
  ASSERT_TRUE(core::store::mark_room_deleted(store(), "early", 1));
  ASSERT_TRUE(core::store::mark_room_left(store(), "early", 2));
  // The row is expected to carry 777, the failure's time, and not the 3.
  ASSERT_TRUE(core::store::note_role_failed(store(), "early", 3, 777));
  // Bo has no profile in Zeta, so the expected adder is the nickname "bo.311". In chatbo, where a
  // profile exists, the profile name comes first and the nickname is a separate field.
  run("INSERT INTO room_trust (room, confirmed, added_by) VALUES ('Zeta', 0, ?1)", {kBo});

  auto rows = room_summaries(store());
  ASSERT_TRUE(rows) << rows.error();
  const std::vector<RoomSummary> want = {
      {"noroles", "Old room", std::nullopt, 300, true, false, false, false, {}, {}, {}},
      // Equal `last`: upper case sorts before lower case; a deleted only-message keeps its time.
      {"Zeta", "Zeta", std::nullopt, 200, false, false, false, false, {}, {}, {}, "bo.311"},
      {"garden", "garden", std::nullopt, 200, true, false, false, false, {}, {}, "about plants"},
      {"early", "early", std::nullopt, 10, true, true, true, false, 777, {}, {}},
      // Rooms without messages come last in their group, by name, then id.
      {"quietroom42",
       "Unnamed room (quietroo)",
       std::nullopt,
       std::nullopt,
       true,
       false,
       false,
       false,
       {},
       {},
       {}},
      {"sameA", "same", std::nullopt, std::nullopt, true, false, false, false, {}, {}, {}},
      // A private chat has no description; one without this person is "unknown person".
      {"chatbo", "Bo Ek", "bo.311", 5, true, false, false, true, {}, {}, {}},
      {"chatother", "unknown person", std::nullopt, std::nullopt, true, false, false, true, {}, {}, {}},
  };
  ASSERT_EQ(rows->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Names the expected room in a failure message, as the index alone says little.
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ((*rows)[i], want[i]);
  }
}

TEST_F(RoomSummariesTest, EqualNamesAndTimesFallBackToTheRoomId) {
  identity(kMe + "/laptop");
  // Inserted out of order, with equal names and no messages, so only the id comparison is left to
  // settle the order.
  for (const char* id : {"room-b", "room-a", "room-c"}) {
    room(id, owned_by(kMe));
    name(id, "Same");
  }
  auto rows = room_summaries(store());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].id, "room-a");
  EXPECT_EQ((*rows)[1].id, "room-b");
  EXPECT_EQ((*rows)[2].id, "room-c");
}

// The peer's profile is stored, yet without an own identity the code cannot tell which of the two
// admins is the other side.
TEST_F(RoomSummariesTest, PrivateChatWithoutAnIdentityIsUnknownPerson) {
  person(kBo, "bo.311");
  room("chatbo", private_chat(kMe, kBo));
  profile("chatbo", kBo, "Bo Ek");
  auto rows = room_summaries(store());
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "unknown person");
  EXPECT_EQ((*rows)[0].nickname, std::nullopt);
  EXPECT_TRUE((*rows)[0].is_private);
}

// One unreadable room must fail the whole call, even though the other room reads well.
TEST_F(RoomSummariesTest, AFailingReadInTheLastRoomFailsTheCall) {
  identity(kMe + "/laptop");
  room("first", owned_by(kMe));
  message("first", "m1", kMe + "/laptop", 5);
  room("last", owned_by(kMe));
  // Roles that no longer read as roles fail only this room's read.
  run("UPDATE room_roles SET admins = 'not a list' WHERE room = 'last'");
  auto rows = room_summaries(store());
  ASSERT_FALSE(rows);
  // Only the prefix is compared, because the store's own message follows it.
  EXPECT_TRUE(rows.error().starts_with("the roles of last could not be read: ")) << rows.error();
}

}  // namespace
}  // namespace nolvane::app::rows
