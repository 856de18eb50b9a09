/*
 * Feeds the run notes tables of ends and starts, and checks both the returned "changed" flag and
 * what the AgentRunNote holds afterwards. The rows of a table share one CoreState, so what a row
 * expects depends on the rows above it, and moving or adding one changes later results. Times are
 * plain numbers passed in, so no clock is involved.
 */
#include "app/answering/run_notes.h"

#include <gtest/gtest.h>

namespace nolvane::app::answering {
namespace {

constexpr std::string_view kNotedAgent = "0a0a0a0a0a0a";

// One agent's runs, in order: what each end tells, and what stays told.
TEST(RunNotes, AFailureOfAnAutomaticRunIsToldOncePerCauseUntilARunSucceeds) {
  // `told` is what note_run_ended must return and `kept` the failure text left in the note. A
  // `failure` of none stands for a run that succeeded.
  struct Row {
    const char* name;
    bool automatic;
    std::optional<RunFailure> failure;
    bool told;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {"a failure asked by hand is the asker's line", false, RunFailure::refused("login expired"), false,
       std::nullopt},
      {"an automatic failure is told", true, RunFailure::refused("login expired"), true, "login expired"},
      {"the same cause again is not", true, RunFailure::refused("login expired"), false, "login expired"},
      {"another refusal is", true, RunFailure::refused("test X again on this computer"), true,
       "test X again on this computer"},
      {"a failure asked by hand keeps the told one", false, RunFailure::tool_failed("no model"), false,
       "test X again on this computer"},
      {"the tool failing is another cause", true, RunFailure::tool_failed("the run failed: request req_1"),
       true, "the run failed: request req_1"},
      {"failing again with other output is the same cause, its latest text shown", true,
       RunFailure::tool_failed("the run failed: request req_2"), false, "the run failed: request req_2"},
      {"the time limit is another", true, RunFailure::time_limit("stopped after 300 s"), true,
       "stopped after 300 s"},
      {"and the post failing another", true, RunFailure::post_failed("the post could not be sent"), true,
       "the post could not be sent"},
      {"a run that succeeds, asked or not, ends it", false, std::nullopt, true, std::nullopt},
      {"nothing to end then", true, std::nullopt, false, std::nullopt},
  };
  CoreState state;
  note_run_claimed(state, kNotedAgent);
  // No automatic run was started in this state, so running_since stays empty and cannot make an
  // end count as a change: only the failure text and cause decide.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(note_run_ended(state, kNotedAgent, row.automatic, row.failure, std::nullopt), row.told);
    EXPECT_EQ(state.agent_run_notes[std::string(kNotedAgent)].failed, row.kept);
  }
}

// The usual time follows the agent's last five runs that answered here,
// never below the floor and always before the run's time limit.
TEST(RunNotes, AnAutomaticRunShowsAsRunningPastItsUsualTime) {
  struct Row {
    const char* name;
    std::optional<RunFailure> failure;  // of the run before
    // Negative for the first row: no end is noted before its start.
    std::int64_t ran_ms;
    std::uint64_t limit_secs;  // of the next run
    std::int64_t usual_ms;
  };
  // The second row keeps 60,000, so 60,000 + 30,000 = 90,000, well under four fifths of 600 s.
  // After 280,000 the usual time would be 420,000, but a 300 s limit cuts it to 240,000. The last
  // row still has 280,000 among its kept times, and the 2 s limit cuts the result to 1,600, below
  // the 20,000 floor.
  const Row rows[] = {
      {"no run finished yet", std::nullopt, -1, 600, kUsualRunFloorMs},
      {"half again the longest run", std::nullopt, 60'000, 600, 90'000},
      {"a run stopped at its limit counts not", RunFailure::time_limit("stopped after 300 s"), 300'000, 300,
       90'000},
      {"nor one that failed", RunFailure::tool_failed("the run failed"), 200'000, 600, 90'000},
      {"the usual time stays before the limit", std::nullopt, 280'000, 300, 240'000},
      {"even the floor does", std::nullopt, 1'000, 2, 1'600},
  };
  CoreState state;
  note_run_claimed(state, kNotedAgent);
  AgentRunNote& note = state.agent_run_notes[std::string(kNotedAgent)];
  EXPECT_EQ(still_answering_at(note), std::nullopt);
  std::int64_t at = 1'000'000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.ran_ms >= 0) {
      // True for successes and failures alike, because the row before left an automatic run going
      // and its end clears running_since.
      EXPECT_TRUE(note_run_ended(state, kNotedAgent, true, row.failure, row.ran_ms));
      EXPECT_EQ(still_answering_at(note), std::nullopt);
    }
    // Moved on for each row, so that a moment left over from an earlier start would not match.
    at += 1'000'000;
    EXPECT_TRUE(note_automatic_run_started(state, kNotedAgent, "garden", at, row.limit_secs));
    EXPECT_EQ(still_answering_at(note), at + row.usual_ms);
  }
  // The last automatic run is still marked as going, and an end asked by hand leaves that mark
  // alone, hence no change. Five more times push out 60,000, 280,000 and 1,000; 8,000 then gives
  // 12,000, which the floor raises to 20,000.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(note_run_ended(state, kNotedAgent, false, std::nullopt, 8'000));
  EXPECT_EQ(usual_run_ms(note), kUsualRunFloorMs) << "the long runs are past five others";
}

// A run still going when its agent is deleted leaves no note behind.
TEST(RunNotes, AnEndAfterTheAgentIsForgottenNotesNothing) {
  CoreState state;
  note_run_claimed(state, kNotedAgent);
  EXPECT_TRUE(note_automatic_run_started(state, kNotedAgent, "garden", 5, 300));
  state.agent_run_notes.erase(std::string(kNotedAgent));  // as the agent's deletion does
  // Starts and ends look the agent up without inserting it; only note_run_claimed creates a note.
  EXPECT_FALSE(note_automatic_run_started(state, kNotedAgent, "garden", 6, 300));
  EXPECT_FALSE(note_run_ended(state, kNotedAgent, true, RunFailure::tool_failed("y"), 5));
  // Asked with contains, since operator[] would itself create the note.
  EXPECT_FALSE(state.agent_run_notes.contains(std::string(kNotedAgent)));
}

}  // namespace
}  // namespace nolvane::app::answering
