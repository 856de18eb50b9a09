/*
 * Checks how a sync pass's report grows: the tally of one page in entry order, the merge of a
 * partial report, and the outbox lists. The table in the first test pairs a page of outcomes with
 * the report fields expected after it. The merge tests fill two reports and compare the result
 * field by field, so a changed order or a lost entry shows up.
 */
#include "core/net/sync_report.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

using Unreadable = std::vector<std::pair<std::uint64_t, std::string>>;

TEST(NetSyncReport, TallyStopsAtRejoinOrRepair) {
  struct Row {
    const char* name;
    std::vector<EntryOutcome> outcomes;
    bool stopped;
    std::uint64_t received;
    Unreadable unreadable;
    bool must_rejoin;
    bool repair_waiting;
  };
  const outcome::Received msg{true};
  // In the page row three of the four Received outcomes are new messages, so received is 3, and
  // the RoleEntry leaves no trace. In the rows that stop, an outcome is placed after the stopping
  // one to show that it is not tallied: Unreadable 3 is missing from the rejoin row, and the
  // message is not counted in the epoch ahead row.
  const std::vector<Row> rows = {
      {"empty", {}, false, 0, {}, false, false},
      {"page",
       {msg, msg, outcome::Received{false}, msg, outcome::Unreadable{12, "r"}, outcome::RoleEntry{}},
       false,
       3,
       {{12, "r"}},
       false,
       false},
      {"rejoin", {msg, outcome::MustRejoin{}, outcome::Unreadable{3, "x"}}, true, 1, {}, true, false},
      {"epoch ahead", {outcome::EpochAhead{}, msg}, true, 0, {}, true, false},
      {"repair",
       {outcome::Unreadable{1, "a"}, outcome::Unreadable{2, "b"}, outcome::RepairWaiting{}, msg},
       true,
       0,
       {{1, "a"}, {2, "b"}},
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncReport report;
    // An entry from before this page, so that a tally which replaced the list instead of adding to
    // it would fail.
    report.unreadable = {{0, "before"}};
    EXPECT_EQ(tally_entry_outcomes(report, row.outcomes), row.stopped);
    Unreadable want = {{0, "before"}};
    want.insert(want.end(), row.unreadable.begin(), row.unreadable.end());
    EXPECT_EQ(report.unreadable, want);
    EXPECT_EQ(report.received_messages, row.received);
    EXPECT_EQ(report.must_rejoin, row.must_rejoin);
    EXPECT_EQ(report.repair_waiting, row.repair_waiting);
  }
  SyncReport report;
  // Outcomes before the stopping one still count, here the one key change.
  EXPECT_TRUE(tally_entry_outcomes(report, {outcome::KeyChange{4}, outcome::MustRejoin{}}));
  EXPECT_TRUE(tally_entry_outcomes(report, {outcome::MustRejoin{}}));  // already set: stays set
  EXPECT_EQ(report.key_changes_applied, 1u);
  EXPECT_TRUE(report.must_rejoin);
}

TEST(NetSyncReport, MergeAddsAppendsAndKeepsFlags) {
  SyncReport report;
  report.unreadable = {{1, "a"}};
  report.received_messages = 2;
  report.must_rejoin = true;
  report.note = "first";
  report.key_package_failure = "the server refused: first";
  // An empty partial report must change nothing: its missing texts do not clear the older ones and
  // its false flags do not reset them.
  report.merge(SyncReport{});
  EXPECT_EQ(report.unreadable, (Unreadable{{1, "a"}}));
  EXPECT_EQ(report.note, "first");
  EXPECT_EQ(report.key_package_failure, "the server refused: first");
  EXPECT_TRUE(report.must_rejoin);

  SyncReport partial;
  partial.unreadable = {{2, "b"}};
  partial.kept_file_failures = {"the file x could not be kept: full"};
  partial.received_messages = 3;
  partial.key_changes_applied = 1;
  partial.repair_waiting = true;
  partial.note = "later";
  partial.key_package_failure = "the server refused: later";
  report.merge(std::move(partial));
  EXPECT_EQ(report.unreadable, (Unreadable{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(report.kept_file_failures.size(), 1u);
  EXPECT_EQ(report.received_messages, 5u);
  EXPECT_EQ(report.key_changes_applied, 1u);
  // The partial report has must_rejoin false, so this true comes from the older report, while
  // repair_waiting comes from the partial one.
  EXPECT_TRUE(report.must_rejoin);
  EXPECT_TRUE(report.repair_waiting);
  EXPECT_EQ(report.note, "later");
  EXPECT_EQ(report.key_package_failure, "the server refused: later");
}

TEST(NetSyncReport, MergeKeepsOutboxListsInOrderAndEachWaitOnce) {
  SyncReport report;
  report.failed_posts = {"m1"};
  report.post_failures = {{"m1", "too big"}};
  report.note_posting_wait("r", 50);
  report.note_posting_wait("r", 50);  // the same pair again is not listed twice
  report.note_posting_wait("s", 50);

  SyncReport partial;
  partial.failed_posts = {"m2"};
  partial.post_failures = {{"m2", "gone"}};
  partial.note_posting_wait("r", 50);  // already listed
  partial.note_posting_wait("r", 60);
  partial.dropped_changes = {"c1"};
  report.merge(std::move(partial));
  EXPECT_EQ(report.failed_posts, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(report.post_failures,
            (std::vector<std::pair<std::string, std::string>>{{"m1", "too big"}, {"m2", "gone"}}));
  // Pairs keep the order of their first listing. The second time for r, 60, is a pair of its own
  // and does not replace 50.
  EXPECT_EQ(report.posting_waits,
            (std::vector<std::pair<std::string, std::int64_t>>{{"r", 50}, {"s", 50}, {"r", 60}}));
  EXPECT_EQ(report.dropped_changes, std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace nolvane::core::net
