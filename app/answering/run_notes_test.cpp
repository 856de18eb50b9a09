#include "app/answering/run_notes.h"

#include <gtest/gtest.h>

namespace nolvane::app::answering {
namespace {

constexpr std::string_view kNotedAgent = "0a0a0a0a0a0a";

// One agent's runs, in order: what each end tells, and what stays told.
TEST(RunNotes, AFailureOfAnAutomaticRunIsToldOncePerCauseUntilARunSucceeds) {
  struct Row {
    const char* name;
    bool automatic;
    std::optional<std::string> failure;
    bool told;
    std::optional<std::string> kept;
  };
  const Row rows[] = {
      {"a failure asked by hand is the asker's line", false, "login expired", false, std::nullopt},
      {"an automatic failure is told", true, "login expired", true, "login expired"},
      {"the same cause again is not", true, "login expired", false, "login expired"},
      {"another cause is", true, "test X again on this computer", true, "test X again on this computer"},
      {"a failure asked by hand keeps the told one", false, "no model", false,
       "test X again on this computer"},
      {"a run that succeeds, asked or not, ends it", false, std::nullopt, true, std::nullopt},
      {"nothing to end then", true, std::nullopt, false, std::nullopt},
  };
  CoreState state;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(note_run_ended(state, kNotedAgent, row.automatic, row.failure, std::nullopt), row.told);
    EXPECT_EQ(state.agent_run_notes[std::string(kNotedAgent)].failed, row.kept);
  }
}

// The usual time follows the agent's last five runs here, never below the floor.
TEST(RunNotes, AnAutomaticRunShowsAsRunningPastItsUsualTime) {
  CoreState state;
  AgentRunNote& note = state.agent_run_notes[std::string(kNotedAgent)];
  EXPECT_EQ(still_answering_at(note), std::nullopt);
  note_automatic_run_started(state, kNotedAgent, "garden", 1'000'000);
  EXPECT_EQ(still_answering_at(note), 1'000'000 + kUsualRunFloorMs) << "no run finished yet";
  EXPECT_TRUE(note_run_ended(state, kNotedAgent, true, std::nullopt, 60'000));
  EXPECT_EQ(still_answering_at(note), std::nullopt);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(note_run_ended(state, kNotedAgent, false, std::nullopt, 8'000));
  note_automatic_run_started(state, kNotedAgent, "garden", 2'000'000);
  EXPECT_EQ(still_answering_at(note), 2'000'000 + kUsualRunFloorMs) << "the long run is past five others";
  EXPECT_TRUE(note_run_ended(state, kNotedAgent, true, std::nullopt, 30'000));
  note_automatic_run_started(state, kNotedAgent, "garden", 3'000'000);
  EXPECT_EQ(still_answering_at(note), 3'000'000 + 45'000) << "half again the longest of the last five";
}

}  // namespace
}  // namespace nolvane::app::answering
