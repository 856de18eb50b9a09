#include "core/ops/store_lookups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/rooms.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using store::testing::count;

// Gone rooms settled into a real store: deleted and left, each once with its
// first time, through accept_gone_refusal as the room operations call it.
TEST(StoreLookups, GoneRefusalsSettleRoomsInTheStoreOnce) {
  store::testing::TempDir dir;
  store::Store s = store::testing::open_real(dir.path() / "s.db");
  StoreGoneRooms rooms(s);
  ManualClock clock;
  clock.set_ms(1'000);
  struct Row {
    const char* room;
    const char* refusal;
    const char* table;  // nullptr: nothing is marked
  };
  const Row rows[] = {
      {"r1", "this room was deleted by its owner", "deleted_rooms"},
      {"r2", "removed from this room", "left_rooms"},
      {"r3", "not a member of this room", "left_rooms"},
      {"r4", "slow down", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal);
    ASSERT_TRUE(accept_gone_refusal(rooms, row.room, row.refusal, clock));
    clock.set_ms(2'000);
    // Told again later: the first time stays.
    ASSERT_TRUE(accept_gone_refusal(rooms, row.room, row.refusal, clock));
    clock.set_ms(1'000);
    for (const char* table : {"deleted_rooms", "left_rooms"}) {
      const bool marked = row.table != nullptr && std::string_view(row.table) == table;
      EXPECT_EQ(
          count(s.connection(), fmt::format("SELECT count(*) FROM {} WHERE room = ?1 AND at = 1000", table),
                {row.room}),
          marked ? 1 : 0)
          << table;
    }
  }
}

// People pinned, renamed and changed through the store.
TEST(StoreLookups, KnownPeopleReadAndWriteTheStoresPeople) {
  store::testing::TempDir dir;
  store::Store s = store::testing::open_real(dir.path() / "s.db");
  StoreKnownPeople people(s);
  const std::string person(32, 'b');
  const Bytes key(32, 0x11), other(32, 0x22);
  EXPECT_EQ(*people.account_key(person), std::nullopt);
  EXPECT_EQ(*people.nickname(person), std::nullopt);
  ASSERT_TRUE(people.remember(person, key, "bob.042"));
  EXPECT_EQ(*people.account_key(person), std::optional<Bytes>(key));
  EXPECT_EQ(*people.nickname(person), std::optional<std::string>("bob.042"));
  // A different key is no silent replacement.
  auto changed = people.remember(person, other, "bob.042");
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message(), fmt::format("store: {}'s account key changed; not trusted", person));
  ASSERT_TRUE(people.record_key_change(person, key, other, 5'000));
  auto open = store::unaccepted_key_changes(s);
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ(*people.account_key(person), std::optional<Bytes>(key));
}

}  // namespace
}  // namespace nolvane::core::net
