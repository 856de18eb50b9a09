/*
 * Tests that marking a request as answered keeps its first time, drops old rows from
 * answered_requests and draft_links, and does all of it or nothing. Rows are planted with plain
 * SQL at chosen times, and mark_request_answered gets its time as an argument, so the age limits
 * can be tested to the millisecond.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/store/answered_requests.h"
#include "core/store/db.h"
#include "core/store/profiles.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kTestNowMs;

class StoreAnsweredRequestsTest : public testing::FakeStoreTest {
 protected:
  std::optional<std::int64_t> answered_at(std::string_view request) {
    auto at = conn().query_optional<std::int64_t>("SELECT at FROM answered_requests WHERE request = ?1",
                                                  {request}, [](const Row& r) { return r.integer(0); });
    // Throws so that a failed query fails the test instead of passing for a missing row.
    if (!at) throw std::runtime_error(at.error().message());
    return *at;
  }
};

TEST_F(StoreAnsweredRequestsTest, MarkingTwiceKeepsTheFirstTime) {
  EXPECT_FALSE(is_request_answered(*store_, "q1").value());
  ASSERT_TRUE(mark_request_answered(*store_, "q1", kTestNowMs));
  EXPECT_TRUE(is_request_answered(*store_, "q1").value());
  // The later time must be ignored: the row still holds kTestNowMs, not kTestNowMs + 5.
  ASSERT_TRUE(mark_request_answered(*store_, "q1", kTestNowMs + 5));
  EXPECT_EQ(answered_at("q1"), kTestNowMs);
  EXPECT_FALSE(is_request_answered(*store_, "q2").value());
  EXPECT_FALSE(conn().in_transaction());
}

// Each case writes one answered request and one draft link at `at`, then
// marks "now" at kTestNowMs: both tables keep what lies within a week of it.
TEST_F(StoreAnsweredRequestsTest, MarkingPrunesBothTablesAfterAWeek) {
  struct Case {
    const char* name;
    std::int64_t at;
    bool own;
    bool kept;
  };
  // The limit is inclusive: a row exactly kDraftLinkKeepMs old stays, and one a millisecond older
  // goes.
  const Case cases[] = {
      {"exactly a week old", kTestNowMs - kDraftLinkKeepMs, false, true},
      {"a millisecond older", kTestNowMs - kDraftLinkKeepMs - 1, false, false},
      // The own rule keeps a link against foreign ones, not against its age.
      {"an own link a millisecond too old", kTestNowMs - kDraftLinkKeepMs - 1, true, false},
      {"a later time", kTestNowMs + 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The "now" row of the case before would otherwise still be there and satisfy the last check
    // by itself.
    exec(conn(), "DELETE FROM answered_requests");
    exec(conn(), "DELETE FROM draft_links");
    exec(conn(), "INSERT INTO answered_requests (request, at) VALUES ('old', ?1)", {c.at});
    exec(conn(), "INSERT INTO draft_links (draft, post, own, at) VALUES ('d', 'p', ?1, ?2)", {c.own, c.at});
    ASSERT_TRUE(mark_request_answered(*store_, "now", kTestNowMs));
    EXPECT_EQ(is_request_answered(*store_, "old").value(), c.kept);
    EXPECT_EQ(post_of_draft(*store_, "d").value().has_value(), c.kept);
    EXPECT_TRUE(is_request_answered(*store_, "now").value());
  }
}

// A failing step takes back the whole mark.
TEST_F(StoreAnsweredRequestsTest, AFailedPruneLeavesNothingBehind) {
  // At time 1 the link is far past the limit, so the prune must try to delete it. Without such a
  // row the trigger would never fire.
  exec(conn(), "INSERT INTO draft_links (draft, post, own, at) VALUES ('d', 'p', 0, 1)");
  exec(conn(),
       "CREATE TRIGGER no_prune BEFORE DELETE ON draft_links BEGIN SELECT RAISE(ABORT, 'draft links stay'); "
       "END");
  auto marked = mark_request_answered(*store_, "q", kTestNowMs);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "store: draft links stay");
  // The mark must be gone along with the failed delete, and the transaction closed, so that the
  // connection can be used again.
  EXPECT_FALSE(is_request_answered(*store_, "q").value());
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM draft_links"), 1);
  EXPECT_FALSE(conn().in_transaction());
}

}  // namespace
}  // namespace nolvane::core::store
