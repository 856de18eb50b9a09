// History gap asks and names owed, against a scripted relay over real
// stores: which ranges are asked and remembered, and what an agent does.
#include "core/sync/gap_asks.h"

#include <gtest/gtest.h>

#include "core/net/fixtures/scripted_client.h"
#include "core/ops/test_support.h"
#include "core/rooms/test_rooms.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"

namespace nolvane::core::net {
namespace {

using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;
using scripted::ScriptedClient;
using testing::kNow;
using testing::kQ;

using Asked = std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>>;

// Runs the pass twice on one client, because asked_gaps lives in the client and only a second pass
// shows whether a range was remembered.
TEST(AskHistoryGaps, EachRangeEntersTheSetOnlyOnceAsked) {
  struct Row {
    const char* name;
    std::string identity;
    std::string answer;
    // Both counts are running totals: with two ranges, a failed ask gives 2 after the first pass
    // and 2 + 2 = 4 after the second.
    std::size_t asks_first, asks_second;  // "ask" requests after the first and the second pass
    Asked asked;
    // Both passes write to the same report, so two failing ranges leave four errors.
    std::size_t errors;
  };
  // A set orders its tuples itself, so this matches although the range from 9 is stored before the
  // one from 1.
  const Asked both = {{"r", 1, 5}, {"r", 9, 12}};
  const Row rows[] = {
      {"asked once over two passes", kQ + "/desk", R"("ok":{"id":"a"})", 2, 2, both, 0},
      {"a failed ask stays out and goes again", kQ + "/desk", R"("err":"busy")", 2, 4, {}, 4},
      {"an agent asks nothing", kQ + "/agent.0123456789ab.laptop", R"("ok":{"id":"a"})", 0, 0, {}, 0},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient relay(open_store(dir, "s" + std::to_string(++n), row.identity),
                         {{"ask", [&](const json::Value&) { return row.answer; }}}, kNow);
    make_room(relay.store(), "r", store::RoomRoles{.owner = kQ});
    ASSERT_TRUE(store::add_gap(relay.store(), "r", 9, 12, kNow));
    ASSERT_TRUE(store::add_gap(relay.store(), "r", 1, 5, kNow));
    SyncReport report;
    ask_history_gaps(relay.client(), report);
    EXPECT_EQ(relay.requests_of("ask").size(), row.asks_first);
    ask_history_gaps(relay.client(), report);
    EXPECT_EQ(relay.requests_of("ask").size(), row.asks_second);
    EXPECT_EQ(relay.client().asked_gaps, row.asked);
    EXPECT_EQ(report.ask_errors.size(), row.errors);
  }
}

// Each row must send nothing, and the set must end up empty whatever check stopped the room.
TEST(SendOwedNames, OnlyRoomsThisPersonRunsGetTheirNamesAndTheSetEmpties) {
  struct Row {
    const char* name;
    std::string identity;
    bool owner;
    bool deleted;
    bool sends;
  };
  // Each row is stopped by a different check. The deleted room and the agent have this person as
  // owner, so the role check cannot be what holds them back.
  const Row rows[] = {
      {"neither owner nor admin sends nothing", kQ + "/desk", false, false, false},
      {"a deleted room is skipped", kQ + "/desk", true, true, false},
      {"an agent drops the rooms", kQ + "/agent.0123456789ab.laptop", true, false, false},
  };
  TempDir dir;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedClient relay(open_store(dir, "o" + std::to_string(++n), row.identity),
                         {{"send", [](const json::Value&) { return std::string(R"("ok":{"seq":4})"); }}},
                         kNow);
    // With another person as owner and no admins listed, this person fails both halves of the role
    // check.
    make_room(relay.store(), "r", store::RoomRoles{.owner = row.owner ? kQ : person_id('b')});
    if (row.deleted) {
      ASSERT_TRUE(store::mark_room_deleted(relay.store(), "r", kNow));
    }
    relay.client().rooms_owing_names = {"r"};
    SyncReport report;
    send_owed_names(relay.client(), report);
    // Holds for the agent too, since the set is taken before the agent check.
    EXPECT_TRUE(relay.client().rooms_owing_names.empty());
    // A skipped room is a normal outcome and leaves no error; only a failed read adds one.
    EXPECT_TRUE(report.ask_errors.empty());
    // The room message is queued in the outbox whether or not the flush placed it.
    const std::int64_t sent = rooms::testing::count_rows(relay.store(), "SELECT count(*) FROM outbox");
    EXPECT_EQ(sent > 0, row.sends);
    // Owed once: a second pass with nothing added sends nothing more.
    send_owed_names(relay.client(), report);
    // The first call left the set empty, so this one returns before it reads the store and the
    // outbox count stays as it was.
    EXPECT_EQ(rooms::testing::count_rows(relay.store(), "SELECT count(*) FROM outbox"), sent);
  }
}

}  // namespace
}  // namespace nolvane::core::net
