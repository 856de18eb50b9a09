// Settling skipped ranges on A's store, whose room B has joined.
#include "core/outbox/gaps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/outbox/test_pages.h"
#include "core/rooms/groups.h"
#include "core/store/repairs.h"
#include "core/store/sync_position.h"

namespace nolvane::core::outbox {
namespace {

using rooms::testing::count_rows;
using testing::EntryPageTest;

// Each test puts rows straight into A's outbox, settles a range and then looks at the tables and
// the group. The helpers that change membership act on A's real group, so a test that loops over
// cases has to bring the group back to A and B before the next one.
class SkippedRangeTest : public EntryPageTest {
 protected:
  expected<std::vector<std::string>, store::StoreError> settle(std::uint64_t from, std::uint64_t to,
                                                               std::optional<std::uint64_t> epoch,
                                                               const std::optional<Bytes>& group = {}) {
    // The notice time is fixed so that TheSameRangeTwiceStandsTwice can look for 5000 in
    // noticed_at.
    return settle_skipped_range(a_->s(), kRoom, from, to, epoch, group, 5000);
  }
  // A failed read becomes 999 instead of an access to a missing value, so it shows up as a wrong
  // number in the comparison.
  std::uint64_t epoch() { return rooms::room_group_epoch(a_->s(), kRoom).value_or(999); }
  std::int64_t rows(std::string_view sql, store::Params params = {}) {
    return count_rows(a_->s(), sql, params);
  }
  // A key change of A adding C, waiting in the outbox with the relay's place.
  rooms::SealedChange add_c(std::int64_t accepted, bool with_welcome, std::optional<std::string> added) {
    // Sealing leaves the commit pending in A's group, and the outbox row alone carries the place.
    // Both are needed, as settling finds the change by its row and then merges the pending commit.
    rooms::SealedChange sealed = change(*a_, {rooms::testing::key_package_of(c_->s())}, {});
    outbox_row(*a_, "k", "change", sealed.commit, accepted,
               with_welcome ? sealed.welcome : std::optional<Bytes>(), added);
    return sealed;
  }
  // Undoes a merged add_c so that C can be added again. It raises the epoch once more, which is
  // why the loops read epoch() afresh in each pass.
  void remove_c() {
    change(*a_, {}, {c_->identity});
    merge_own_change(*a_);
  }
};

TEST_F(SkippedRangeTest, AChangeWaitingForItsAnswerStopsBeforeAnythingIsWritten) {
  add_c(0, true, std::nullopt);
  // add_c takes a plain number and cannot leave the place out, so the 0 is replaced by NULL here.
  exec(*a_, "UPDATE outbox SET accepted_seq = NULL");
  auto settled = settle(5, 10, epoch());
  ASSERT_FALSE(settled);
  EXPECT_EQ(
      settled.error().message(),
      "store: key change k in room r1 waits for the room's answer: send the outbox first, then handle the "
      "absence");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM gaps"), 0);
  // Still 1, not 10: reading did not move past the range.
  EXPECT_EQ(store::next_seq(a_->s(), kRoom), 1u);
}

TEST_F(SkippedRangeTest, TheSameRangeTwiceStandsTwice) {
  ASSERT_TRUE(settle(5, 10, epoch()));
  // The second call starts below the next place, already 10, and is still recorded as a gap of its
  // own, neither refused nor joined with the first.
  ASSERT_TRUE(settle(5, 10, epoch()));
  EXPECT_EQ(store::room_gaps(a_->s(), kRoom), (std::vector<store::Gap>{{5, 10}, {5, 10}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM gaps WHERE noticed_at = 5000"), 2);
  EXPECT_EQ(store::next_seq(a_->s(), kRoom), 10u);
}

TEST_F(SkippedRangeTest, AnOwnChangeInsideTheRangeIsMergedAndItsNewcomersSettled) {
  // The JSON form the outbox stores, an array holding C's identity as its one text.
  const std::string listed = "[\"" + c_->identity + "\"]";
  struct Row {
    const char* name;
    std::int64_t place;
    bool welcome;
    std::optional<std::string> added;
    bool queued;                     // its Welcome is queued
    std::vector<std::string> again;  // the newcomers to add again
  };
  // The range is [5, 10) throughout, so place 9 takes the branch that queues the Welcome, while 5
  // and 6 take the one that returns newcomers. Rows with no list have it read from the pending
  // commit.
  const std::vector<Row> table = {
      {"just before the first kept place", 9, true, listed, true, {}},
      {"the same without a recorded list", 9, true, std::nullopt, true, {}},
      {"earlier, with a Welcome", 6, true, listed, false, {c_->identity}},
      {"earlier, newcomers from the pending commit", 5, true, std::nullopt, false, {c_->identity}},
      {"earlier, without a Welcome", 6, false, listed, false, {}},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // The first two rows share place 9, so a Welcome left from the first would be counted in the
    // second.
    exec(*a_, "DELETE FROM welcomes");
    add_c(row.place, row.welcome, row.added);
    // Read after add_c: the change is only pending at this point and has not raised the epoch yet.
    const std::uint64_t before = epoch();
    auto again = settle(5, 10, before);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, row.again);
    EXPECT_EQ(epoch(), before + 1);
    EXPECT_EQ(
        rows("SELECT COUNT(*) FROM welcomes WHERE seq = ?1 AND to_identity = ?2", {row.place, c_->identity}),
        row.queued ? 1 : 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), 0);
    EXPECT_EQ(store::is_own_entry(a_->s(), kRoom, static_cast<std::uint64_t>(row.place)), true);
    // Taken in as if read: the place's repair secret is kept from before the merge.
    auto secret = store::repair_secret_info(a_->s(), kRoom, row.place);
    ASSERT_TRUE(secret) << secret.error().message();
    EXPECT_EQ(secret->sender, a_->identity);
    EXPECT_EQ(secret->members, (std::vector<std::string>{a_->identity, b_->identity}));
    // The relay's epoch was read before the merge: the room must be rejoined.
    EXPECT_EQ(store::must_rejoin(a_->s(), kRoom), true);
    // Cleared so that the next row proves its own mark instead of finding this one.
    exec(*a_, "UPDATE room_sync SET must_rejoin = 0");
    remove_c();
  }
}

TEST_F(SkippedRangeTest, ChangesOutsideTheRangeAreNotTouched) {
  // The two places that touch [5, 10) from outside: 4 is the last before it and 10 the first one
  // kept.
  for (std::int64_t place : {4, 10}) {
    SCOPED_TRACE(place);
    exec(*a_, "DELETE FROM outbox");
    add_c(place, true, std::nullopt);
    const std::uint64_t before = epoch();
    ASSERT_TRUE(settle(5, 10, before));
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox WHERE local_id = 'k'"), 1);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM welcomes"), 0);
    merge_own_change(*a_);  // the change is still pending: it was not merged
    remove_c();
  }
}

TEST_F(SkippedRangeTest, AWelcomeWithoutNewcomersCannotBeHandedOutAgain) {
  struct Row {
    const char* name;
    std::string added;
    std::string error;
  };
  // Both changes sit at place 6, away from the end of the range, so their lists are actually read.
  // The empty list parses and fails on having no newcomer; the lone brace fails in the parser.
  const Row table[] = {
      {"an empty list", "[]",
       "store: the key change at place 6 in r1 has a Welcome but no newcomer recorded; it cannot be added "
       "again"},
      {"a damaged list", "{", "store: the key change's list of newcomers in r1 is damaged: "},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // A failed settle leaves its row behind, and that row has to go before "k" is used again.
    exec(*a_, "DELETE FROM outbox");
    add_c(6, true, row.added);
    const std::uint64_t before = epoch();
    auto settled = settle(5, 10, before);
    ASSERT_FALSE(settled);
    // Only the start is compared, because the parser's own words follow the fixed part for the
    // damaged list.
    EXPECT_TRUE(settled.error().message().starts_with(row.error)) << settled.error().message();
    // Nothing stays, the merge included.
    EXPECT_EQ(epoch(), before);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM gaps"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), 1);
    merge_own_change(*a_);
    remove_c();
  }
}

TEST_F(SkippedRangeTest, OwnMessagesTakenInsideTheRangeFail) {
  // The places on either side of both ends of [5, 10): 5 and 9 lie inside, 4 and 10 outside.
  for (std::int64_t place : {4, 5, 9, 10}) {
    outbox_row(*a_, "m" + std::to_string(place), "message", Bytes{static_cast<std::uint8_t>(place)}, place);
  }
  ASSERT_TRUE(settle(5, 10, epoch()));
  auto failed = a_->s().connection().query_all<std::string>(
      "SELECT local_id FROM outbox WHERE failed_reason = ?1 ORDER BY local_id", {kTakenWhileAway},
      [](const store::Row& r) { return r.text(0); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, (std::vector<std::string>{"m5", "m9"}));
  // Failing a message marks its row and does not delete it, so all four are still there.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM outbox"), 4);
}

TEST_F(SkippedRangeTest, TheRoomMustBeRejoinedUnlessTheKeptStateIsItsOwn) {
  const Bytes group{'r', '1'};
  struct Row {
    const char* name;
    std::optional<std::uint64_t> epoch_delta;  // none: the relay gave no epoch
    std::optional<Bytes> group;
    bool rejoin;
  };
  // The epoch must be given and equal; the group id counts only when given. The last two rows keep
  // the right epoch, so the group id alone decides them.
  const Row table[] = {
      {"no epoch", std::nullopt, std::nullopt, true},
      {"the same epoch, no group", 0, std::nullopt, false},
      {"the same epoch and group", 0, group, false},
      {"another epoch", 1, group, true},
      {"a group id of another length", 0, Bytes{'r', '1', '0'}, true},
      {"a group id with other bytes", 0, Bytes{'r', '2'}, true},
  };
  // Each row settles the next five places, 5 to 10, then 10 to 15, so the check of next_seq cannot
  // pass on the value the row before left.
  std::uint64_t from = 5;
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    // A matching state does not clear an older mark, so without this the rows that expect none
    // would find the one set by "no epoch".
    exec(*a_, "UPDATE room_sync SET must_rejoin = 0");
    std::optional<std::uint64_t> kept_epoch;
    if (row.epoch_delta) kept_epoch = epoch() + *row.epoch_delta;
    ASSERT_TRUE(settle(from, from + 5, kept_epoch, row.group));
    EXPECT_EQ(store::must_rejoin(a_->s(), kRoom), row.rejoin);
    EXPECT_EQ(store::next_seq(a_->s(), kRoom), from + 5);
    from += 5;
  }
}

}  // namespace
}  // namespace nolvane::core::outbox
