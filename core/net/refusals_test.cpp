/*
 * Checks the small decisions the room operations share, from which refusals mean a room is gone to
 * how far a read range may be handed over. The gone-room cases run accept_gone_refusal against
 * FakeRooms, an in-memory GoneRooms, with a hand-set clock, so both the mark and its time can be
 * compared. The other tests call plain functions and compare their results and error sentences
 * word for word.
 */
#include "core/net/refusals.h"

#include <gtest/gtest.h>

#include <map>

namespace nolvane::core::net {
namespace {

// try_emplace leaves an existing entry alone, which gives the fake the first-time-wins rule that
// GoneRooms asks for.
class FakeRooms final : public GoneRooms {
 public:
  std::map<std::string, std::pair<std::string, std::int64_t>> marked;
  expected<void, store::StoreError> mark_room_deleted(std::string_view room, std::int64_t at) override {
    marked.try_emplace(std::string(room), "deleted", at);
    return {};
  }
  expected<void, store::StoreError> mark_room_left(std::string_view room, std::int64_t at) override {
    marked.try_emplace(std::string(room), "left", at);
    return {};
  }
};

TEST(NetRefusals, GoneRefusals) {
  struct Row {
    const char* refusal;
    const char* marked;  // nullptr: not gone
  };
  // Only the deleted sentence is searched for inside the refusal; the two others must match
  // exactly, so a full stop, a capital or a leading space makes the room not gone.
  const Row rows[] = {
      {"sorry: this room was deleted by its owner, long ago", "deleted"},
      {"removed from this room", "left"},
      {"not a member of this room", "left"},
      {"removed from this room.", nullptr},
      {"Not a member of this room", nullptr},
      {" not a member of this room", nullptr},
      {"slow down", nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.refusal);
    FakeRooms rooms;
    ManualClock clock(500);
    EXPECT_EQ(is_gone_refusal(row.refusal), row.marked != nullptr);
    ASSERT_TRUE(accept_gone_refusal(rooms, "r", row.refusal, clock));
    if (row.marked) {
      EXPECT_EQ(rooms.marked.at("r"), std::pair(std::string(row.marked), std::int64_t{500}));
      // A later time is needed here: with the clock still at 500, an overwritten mark would look
      // the same as a kept one.
      clock.set_ms(900);
      ASSERT_TRUE(accept_gone_refusal(rooms, "r", row.refusal, clock));
      EXPECT_EQ(rooms.marked.at("r").second, 500);  // the first time stays
    } else {
      EXPECT_TRUE(rooms.marked.empty());
    }
  }
  FakeRooms rooms;
  ManualClock before(-1);
  EXPECT_TRUE(accept_gone_refusal(rooms, "r", "removed from this room", before)
                  .error()
                  .to_string()
                  .starts_with("the connection failed: the system clock is before 1970: "));
}

TEST(NetRefusals, RejoinAgentAndRules) {
  EXPECT_EQ(*check_rejoin_refusal("r", std::nullopt), std::nullopt);
  EXPECT_EQ(*check_rejoin_refusal("r", std::string("the room is not open")), "the room is not open");
  EXPECT_EQ(*check_rejoin_refusal("r", std::string("not a member of this room")),
            "not a member of this room");
  // Gone for is_gone_refusal, yet not among the refusals that settle a rejoin, so it comes back as
  // an error.
  EXPECT_EQ(check_rejoin_refusal("r", std::string("removed from this room")).error().to_string(),
            "the server refused: the room refused the rejoin for r: removed from this room");
  EXPECT_TRUE(refuse_for_agent(false, "repair a room"));
  EXPECT_EQ(refuse_for_agent(true, "repair a room").error().to_string(),
            "the server sent something unexpected: an agent key cannot repair a room");
  EXPECT_EQ(suspicious_refusal_text({1, 3}),
            "this room does not allow messages that look suspicious: asks for commands to be run; contains "
            "hidden text");
  EXPECT_EQ(*msg_answers_rule("own"), true);
  EXPECT_EQ(*msg_answers_rule("review"), false);
  EXPECT_EQ(msg_answers_rule("Own").error(), "the answers must be review or own, not Own");
  EXPECT_EQ(msg_answers_rule(" review").error(), "the answers must be review or own, not  review");
}

TEST(NetRefusals, ReadPositionStopsAtTheFirstGap) {
  using Gaps = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // Place 5 lies in the gap 3 to 6, so the range is empty at 5. Without that gap it ends where the
  // next one begins, at 8; with no gaps it ends at next_seq, 15. In the last case the gap lies
  // before the range and next_seq 30 past it, so 5 to 20 stays whole.
  EXPECT_EQ(narrow_read_position(5, 20, Gaps{{3, 6}, {8, 10}}, 15), Range(5, 5));
  EXPECT_EQ(narrow_read_position(5, 20, Gaps{{8, 10}}, 15), Range(5, 8));
  EXPECT_EQ(narrow_read_position(5, 20, Gaps{}, 15), Range(5, 15));
  EXPECT_EQ(narrow_read_position(5, 20, Gaps{{1, 2}}, 30), Range(5, 20));
}

}  // namespace
}  // namespace nolvane::core::net
