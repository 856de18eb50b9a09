// The read position, unreadable places and gaps of a room.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <vector>

#include "core/store/db.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {

// Runs the sync-position functions against a fresh store in each test, with raw SQL where no
// function gives the value. The fixture leaves r1 with a read position of 7 and r2 with none, so
// r2 serves as the room without a row and as the neighbour that changes to r1 must not touch. Gaps
// are compared as whole ordered lists, which PrintTo shows as half-open ranges when a check fails.
// It stands in Gap's own namespace, outside the unnamed one, because GoogleTest finds it by
// argument-dependent lookup.
void PrintTo(const Gap& gap, std::ostream* out) { *out << "[" << gap.from << ", " << gap.to << ")"; }

namespace {

using testing::count;
using testing::exec;

class SyncPositionTest : public testing::FakeStoreTest {
 protected:
  // The base SetUp comes first: it fills store_, which conn() dereferences.
  void SetUp() override {
    FakeStoreTest::SetUp();
    for (const char* room : {"r1", "r2"})
      exec(conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {room});
    exec(conn(), "INSERT INTO room_sync (room, next_seq) VALUES ('r1', 7)");
  }
  Store& s() { return *store_; }

  // The noticed times of r1's gaps. A failed query gives -1, which no test records, so a
  // comparison with 42 fails instead of passing over an empty list.
  std::vector<std::int64_t> noticed() {
    auto rows =
        conn().query_all<std::int64_t>("SELECT noticed_at FROM gaps WHERE room = 'r1' ORDER BY from_seq", {},
                                       [](const Row& r) { return r.integer(0); });
    return rows.value_or(std::vector<std::int64_t>{-1});
  }
};

TEST_F(SyncPositionTest, MissingRowIsAnErrorWithItsOwnTextForEachReader) {
  EXPECT_EQ(next_seq(s(), "r1"), 7u);
  EXPECT_EQ(must_rejoin(s(), "r1"), false);
  exec(conn(), "UPDATE room_sync SET must_rejoin = 1 WHERE room = 'r1'");
  EXPECT_EQ(must_rejoin(s(), "r1"), true);

  // Never place 0: a room that was neither created nor joined has no position.
  auto next = next_seq(s(), "r2");
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().message(),
            "store: no read position for room r2: a room gets one when it is created or joined");
  auto rejoin = must_rejoin(s(), "r2");
  ASSERT_FALSE(rejoin);
  EXPECT_EQ(rejoin.error().message(), "store: no read position for room r2");
}

// 2^63 + 5 is held as -9223372036854775803 and must come back as the same unsigned place.
TEST_F(SyncPositionTest, PlacesAboveTheSignedRangeRoundTrip) {
  const std::uint64_t high = (std::uint64_t{1} << 63) + 5;
  ASSERT_TRUE(set_next_seq(s(), "r1", high));
  EXPECT_EQ(next_seq(s(), "r1"), high);
  // A room without a row gets one.
  ASSERT_TRUE(set_next_seq(s(), "r2", 3));
  EXPECT_EQ(next_seq(s(), "r2"), 3u);
  // set_next_seq names only room and next_seq in its insert, so the mark of a new row is the
  // column's default.
  EXPECT_EQ(must_rejoin(s(), "r2"), false);
}

TEST_F(SyncPositionTest, UnreadableEntriesInPlaceOrderOneRowAPlace) {
  // Added out of order, so that the sorted result can only come from the query.
  for (std::uint64_t seq : {9, 3, 5}) ASSERT_TRUE(put_unreadable(s(), "r1", seq, "first", 100));
  ASSERT_TRUE(put_unreadable(s(), "r1", 5, "again", 200));
  ASSERT_TRUE(put_unreadable(s(), "r2", 1, "other room", 1));
  auto rows = unreadable_entries(s(), "r1");
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<UnreadableEntry>{{3, "first", 100}, {5, "again", 200}, {9, "first", 100}}));
}

TEST_F(SyncPositionTest, CloseGapRangeCutsEveryOverlappingGap) {
  constexpr std::uint64_t kTop = std::uint64_t{1} << 63;  // stored as the lowest signed value
  struct Row {
    const char* name;
    std::vector<Gap> before;
    std::uint64_t from, to;
    std::vector<Gap> after;
  };
  const Row rows[] = {
      {"a middle cut leaves both ends", {{2, 10}}, 5, 8, {{2, 5}, {8, 10}}},
      {"a covering range removes the gap", {{2, 10}}, 0, 20, {}},
      {"a range starting at the gap's end leaves it", {{2, 10}}, 10, 12, {{2, 10}}},
      {"a range ending at the gap's start leaves it", {{2, 10}}, 0, 2, {{2, 10}}},
      {"both of two overlapped gaps are cut", {{2, 6}, {8, 12}}, 4, 10, {{2, 4}, {10, 12}}},
      // A range standing twice is cut twice and still stands twice.
      {"duplicates stay duplicates", {{2, 10}, {2, 10}}, 2, 4, {{4, 10}, {4, 10}}},
      // Bad row: an empty range must change nothing.
      {"from equal to to changes nothing", {{2, 10}}, 5, 5, {{2, 10}}},
      // Compared signed: kTop is below 5, so this cuts [2, 5) away.
      {"signed comparison", {{2, 10}}, kTop, 5, {{5, 10}}},
      // Unsigned 5 < kTop + 1, but signed 5 is above it: nothing happens.
      {"a range that is empty when signed", {{2, 10}}, 5, kTop + 1, {{2, 10}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // add_gap never merges or replaces, so rows left from the step before would show up in this
    // one.
    exec(conn(), "DELETE FROM gaps");
    for (const Gap& gap : row.before) ASSERT_TRUE(add_gap(s(), "r1", gap.from, gap.to, 42));
    // Overlaps each range in the table that cuts something, so a cut that ignored the room would
    // show here.
    ASSERT_TRUE(add_gap(s(), "r2", 0, 100, 1));
    ASSERT_TRUE(close_gap_range(s(), "r1", row.from, row.to));
    EXPECT_EQ(room_gaps(s(), "r1"), row.after);
    for (std::int64_t at : noticed()) EXPECT_EQ(at, 42) << "a cut gap keeps its noticed time";
    EXPECT_EQ(room_gaps(s(), "r2"), (std::vector<Gap>{{0, 100}}));
  }
}

TEST_F(SyncPositionTest, CloseGapRangeOpensNoTransactionForAnEmptyRange) {
  ASSERT_TRUE(add_gap(s(), "r1", 2, 10, 42));
  // Inside an open transaction a BEGIN IMMEDIATE would fail: only a call that
  // opens none succeeds.
  auto outer = Transaction::begin(conn());
  ASSERT_TRUE(outer);
  EXPECT_TRUE(close_gap_range(s(), "r1", 5, 5));
  EXPECT_TRUE(close_gap_range(s(), "r1", 6, 5));
  // The counter-check: [5, 6) is not empty, so this call does try to begin a transaction and
  // fails. That shows the two calls above succeeded by returning early.
  EXPECT_FALSE(close_gap_range(s(), "r1", 5, 6));
}

TEST_F(SyncPositionTest, GapsMayStandTwiceAndListInOrder) {
  ASSERT_TRUE(add_gap(s(), "r1", 20, 30, 1));
  ASSERT_TRUE(add_gap(s(), "r1", 2, 5, 1));
  // Differs from the first [20, 30) only in its noticed time, which room_gaps does not give back.
  ASSERT_TRUE(add_gap(s(), "r1", 20, 30, 2));
  EXPECT_EQ(room_gaps(s(), "r1"), (std::vector<Gap>{{2, 5}, {20, 30}, {20, 30}}));
  EXPECT_EQ(count(conn(), "SELECT COUNT(*) FROM gaps WHERE room = 'r1'"), 3);
}

TEST_F(SyncPositionTest, OwnEntries) {
  EXPECT_EQ(is_own_entry(s(), "r1", 4), false);
  ASSERT_TRUE(add_own_entry(s(), "r1", 4));
  // Listing a place again succeeds and changes nothing.
  ASSERT_TRUE(add_own_entry(s(), "r1", 4));
  EXPECT_EQ(is_own_entry(s(), "r1", 4), true);
  EXPECT_EQ(is_own_entry(s(), "r2", 4), false);
}

}  // namespace
}  // namespace nolvane::core::store
