/*
 * Tests the tally of room changes and the merging of reports. The first test runs a table of pages
 * through count_queued_events and compares the touched fields; the other two merge small reports
 * and check lists, counters, flags, texts and posting waits. The reports are plain values built in
 * place, so no store or relay is needed.
 */
#include "core/ops/sync_report.h"

#include <gtest/gtest.h>

namespace nolvane::core::net {
namespace {

using Unreadable = std::vector<std::pair<std::uint64_t, std::string>>;

// The page row holds two authored posts, an edit and a message without author, so new_posts is 2;
// the role entry leaves no trace.
TEST(NetSyncReport, CountStopsAtRejoinOrRepair) {
  namespace change = outbox::change;
  // The author is what makes this one count; `anonymous` below differs from it just in lacking
  // one.
  rooms::Received post{rooms::Received::Message{}};
  std::get<rooms::Received::Message>(post.value).message.author = "p/d";
  const rooms::Received anonymous{rooms::Received::Message{}};
  const rooms::Received edit{rooms::Received::Edited{"m"}};
  struct Row {
    const char* name;
    std::vector<outbox::RoomChange> changes;
    bool stopped;
    std::uint64_t new_posts;
    std::uint64_t own;
    Unreadable unreadable;
    bool must_rejoin;
    bool repair_waiting;
  };
  const std::vector<Row> rows = {
      {"empty", {}, false, 0, 0, {}, false, false},
      {"page",
       {post, post, edit, anonymous, change::OwnEntry{4}, change::Unreadable{"r", 12}, change::RoleEntry{}},
       false,
       2,
       1,
       {{12, "r"}},
       false,
       false},
      // What follows the stop is not counted.
      {"rejoin", {post, change::OwnEntry{1}, change::MustRejoin{2}, post}, true, 1, 1, {}, true, false},
      {"left out", {change::RepairLeftOut{3, 2}, post}, true, 0, 0, {}, true, false},
      {"repair",
       {change::Unreadable{"a", 1}, change::Unreadable{"b", 2}, change::RepairWaiting{3, 2}, post},
       true,
       0,
       0,
       {{1, "a"}, {2, "b"}},
       false,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyncReport report;
    // An entry already present shows that the tally appends to the list rather than replacing it.
    report.unreadable_entries = {{0, "before"}};
    EXPECT_EQ(count_queued_events(report, row.changes), row.stopped);
    Unreadable want = {{0, "before"}};
    want.insert(want.end(), row.unreadable.begin(), row.unreadable.end());
    EXPECT_EQ(report.unreadable_entries, want);
    EXPECT_EQ(report.new_posts, row.new_posts);
    EXPECT_EQ(report.own_entries, row.own);
    EXPECT_EQ(report.must_rejoin, row.must_rejoin);
    EXPECT_EQ(report.repair_waiting, row.repair_waiting);
  }
}

// Merges an empty report, a filled one and an empty one again, so both keeping and changing a
// field are covered.
TEST(NetSyncReport, MergeAddsAppendsAndKeepsFlags) {
  SyncReport report;
  report.unreadable_entries = {{1, "a"}};
  report.new_posts = 2;
  report.must_rejoin = true;
  report.key_reset_error = "first";
  // A default report is neutral: its false flag must not clear must_rejoin, nor its absent text
  // remove "first".
  report.merge(SyncReport{});
  EXPECT_EQ(report.unreadable_entries, (Unreadable{{1, "a"}}));
  EXPECT_EQ(report.key_reset_error, "first");
  EXPECT_TRUE(report.must_rejoin);

  SyncReport partial;
  partial.unreadable_entries = {{2, "b"}};
  partial.kept_file_failures = {{"x", "full"}};
  partial.new_posts = 3;
  // The partial's must_rejoin stays false while repair_waiting is set, so afterwards both flags
  // hold, one from each side.
  partial.repair_waiting = true;
  partial.key_reset_error = "later";
  partial.removals_made = {{"r", "p/d"}};
  partial.welcomes_sent = 2;
  report.merge(std::move(partial));
  EXPECT_EQ(report.unreadable_entries, (Unreadable{{1, "a"}, {2, "b"}}));
  EXPECT_EQ(report.kept_file_failures.size(), 1u);
  // 2 from before plus 3 from the partial.
  EXPECT_EQ(report.new_posts, 5u);
  EXPECT_TRUE(report.must_rejoin);
  EXPECT_TRUE(report.repair_waiting);
  EXPECT_EQ(report.key_reset_error, "later");
  EXPECT_EQ(report.removals_made, (std::vector<RoomIdentity>{{"r", "p/d"}}));
  EXPECT_EQ(report.welcomes_sent, 2u);

  // A text the partial report lacks leaves the pass's text alone.
  report.key_package_failure = "no packages";
  report.merge(SyncReport{});
  EXPECT_EQ(report.key_package_failure, "no packages");
}

// failed_posts and post_failures are separate lists that describe the same messages, so both have
// to keep the order m1, m2.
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
  // The same room with a later time is a new pair and has to survive the merge.
  partial.note_posting_wait("r", 60);
  partial.dropped_changes = {"c1"};
  report.merge(std::move(partial));
  EXPECT_EQ(report.failed_posts, (std::vector<std::string>{"m1", "m2"}));
  EXPECT_EQ(report.post_failures,
            (std::vector<std::pair<std::string, std::string>>{{"m1", "too big"}, {"m2", "gone"}}));
  // The partial brings (r, 50) and (r, 60); the first is already listed, so just the second is
  // added, after (s, 50).
  EXPECT_EQ(report.posting_waits,
            (std::vector<std::pair<std::string, std::int64_t>>{{"r", 50}, {"s", 50}, {"r", 60}}));
  EXPECT_EQ(report.dropped_changes, std::vector<std::string>{"c1"});
}

}  // namespace
}  // namespace nolvane::core::net
