/*
 * Checks the JSON text of the agent records, including the setup records that are declared with
 * the agents' code and merely named in the header under test. The first test compares a table of
 * records with golden files, mostly in pairs of a sparse and a full form. The second checks the
 * words for the enum values and, with its text inline, a cost that is not a number. The small
 * builders at the top supply nested samples that the table also writes alone.
 */
#include "app/rows/agent_rows.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app/rows/golden.h"

namespace nolvane::app::rows {
namespace {

// Used for the SetupWarning row and inside RoomAgentView.full, so the warning's own form and its
// form within a list are checked from the same values.
SetupWarning no_folder() { return {"no folder", "the agent has no folder to read"}; }
DraftFile answer_file() { return {"answer.md", "# Answer"}; }
// Shared by the FolderSpec row and AgentSetup.tested; a change here needs both golden files
// changed.
FolderSpec notes() { return {"/home/ann/notes", true}; }
// Gives four values where the ToolSpec.secrets row gives five, so the last one is left out here.
// The same sample is the one tool of AgentSetup.tested.
ToolSpec grep() { return {"grep", "/usr/bin/grep", {"-r"}, {}}; }

// Each record against its golden file, with and without its optional keys.
TEST(AgentRows, GoldenFiles) {
  // Pairs a golden file's name with text that is already written out, so records of different
  // types can share one table and one loop.
  struct Row {
    const char* file;
    std::string json;
  };
  // Values are matched to members by position, and those left off at the end keep their defaults.
  // The first AgentSummary gives ten of eleven values, so needs_test stays false; the first
  // RoomAgentView gives nine of eleven, so run_failed and still_answering_at stay empty. In the
  // first DraftView the five {} in a row differ: two are empty vectors, written as [], and three
  // are empty optionals, written as null. Fractions such as 0.25, 0.5 and 0.75 are exact in
  // binary, so their text does not hang on rounding.
  const Row rows[] = {
      {"AgentSummary",
       to_json(AgentSummary{"0a1b2c3d4e5f", "Helper", false, {}, false, 6, {}, false, {}, {}})},
      {"AgentSummary.full", to_json(AgentSummary{"0a1b2c3d4e5f",
                                                 "Helper",
                                                 true,
                                                 {"desk-a1b2c3", "laptop-4d5e6f"},
                                                 true,
                                                 6,
                                                 "runs on another computer",
                                                 true,
                                                 "Claude API",
                                                 "claude-sonnet",
                                                 true})},
      {"SetupWarning", to_json(no_folder())},
      {"RoomAgentView",
       to_json(
           RoomAgentView{"0a1b2c3d4e5f", "Helper", false, false, std::nullopt, {}, false, "Ollama", true})},
      {"RoomAgentView.full",
       to_json(RoomAgentView{"0a1b2c3d4e5f",
                             "Helper",
                             true,
                             true,
                             "it can read your folders",
                             {no_folder()},
                             true,
                             "Claude API",
                             false,
                             "Helper could not answer: test Helper again on this computer",
                             1700000000000})},
      {"AgentInRoomSettings",
       to_json(AgentInRoomSettings{
           Reacts::Anyone, Answers::Own, true, {"The room allows agents from you."}, {}})},
      // A failed test: error, no answer, and no cost key when none was reported.
      {"TestResult", to_json(TestResult{std::nullopt, {}, 3, std::nullopt, "the agent did not answer"})},
      {"TestResult.full", to_json(TestResult{"Hello.", {"notes.md"}, 12, 0.25, std::nullopt})},
      {"OutsideRequestPreview",
       to_json(OutsideRequestPreview{"Scout", "claude_api", "Claude API", std::nullopt, "ab12 cd34"})},
      {"OutsideRequestPreview.model",
       to_json(OutsideRequestPreview{"Scout", "claude_api", "Claude API", "claude-sonnet", "ab12 cd34"})},
      {"OutsideAgentAdded", to_json(OutsideAgentAdded{"0a1b2c3d4e5f", "Scout", "Claude API", std::nullopt,
                                                      "nolvane-connector-identity:1"})},
      {"OutsideAgentAdded.model",
       to_json(OutsideAgentAdded{"0a1b2c3d4e5f", "Scout", "Claude API", "claude-sonnet",
                                 "nolvane-connector-identity:1"})},
      // A Claude API provider has no baseUrl key, even when one was carried along.
      {"ProviderInfo", to_json(ProviderInfo{"p1", "claude_api", "http://127.0.0.1:11434"})},
      {"ProviderInfo.ollama", to_json(ProviderInfo{"p2", "ollama", "http://127.0.0.1:11434"})},
      {"ProviderInfo.subscription", to_json(ProviderInfo{"p3", "subscription", std::nullopt})},
      {"DraftFile", to_json(answer_file())},
      // The agent has left the room; the three null keys are written as null.
      {"DraftView", to_json(DraftView{"d1",
                                      "0a1b2c3d4e5f",
                                      "Helper",
                                      "kitchen",
                                      "Kitchen",
                                      "Hello.",
                                      {},
                                      {},
                                      {},
                                      {},
                                      {},
                                      "review",
                                      1764547200000,
                                      false})},
      {"DraftView.full",
       to_json(DraftView{"d2",
                         "0a1b2c3d4e5f",
                         "Helper",
                         "kitchen",
                         "Kitchen",
                         "Hello.",
                         {answer_file()},
                         {"a link to an unknown site"},
                         "m1",
                         "claude-sonnet",
                         "desk-a1b2c3",
                         "held: a link to an unknown site",
                         1764547200000,
                         true})},
      {"FolderSpec", to_json(notes())},
      {"ToolSpec", to_json(grep())},
      {"ToolSpec.secrets", to_json(ToolSpec{"gh", "/usr/bin/gh-server", {}, {"read"}, {"GH_TOKEN"}})},
      {"Limits", to_json(Limits{300, 0.5, 20})},
      // Never tested: testPassed is null.
      {"AgentSetup",
       to_json(AgentSetup{{}, {}, {}, "p1", "claude-sonnet", {300, 0.75, 20}, false, std::nullopt})},
      {"AgentSetup.tested",
       to_json(AgentSetup{{notes()},
                          {"/home/ann/skills/review"},
                          {grep()},
                          "p2",
                          "llama3",
                          {60, 0.5, 5},
                          true,
                          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})},
      // No label and no orders: neither key.
      {"AgentRoom", to_json(AgentRoom{std::nullopt, {}, Reacts::Click, Answers::Review, false})},
      {"AgentRoom.full", to_json(AgentRoom{"cook", {"answer in French"}, Reacts::Every, Answers::Own, true})},
  };
  // Each failure names its golden file through the trace, and the loop goes on after a mismatch,
  // so a change to several records shows all of its effects in one run.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(row.json, testing::read_golden(row.file));
  }
}

// Tests the word functions apart from the records, so a wrong word is reported as such and not
// only as a golden file that differs. The last check follows one record through its writer: answer
// and error are empty and lose their keys, the empty file list stays as [], and the cost, which is
// present but not a number, keeps its key with null.
TEST(AgentRows, Words) {
  struct Row {
    Reacts reacts;
    const char* word;
  };
  // The table is kept by hand: a value added to Reacts compiles without a row here and would go
  // unchecked until one is added.
  const Row rows[] = {
      {Reacts::Click, "click"}, {Reacts::Mine, "mine"}, {Reacts::Anyone, "anyone"}, {Reacts::Every, "every"}};
  // The expected word doubles as the trace, so a failure shows which value was being tried.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.word);
    EXPECT_EQ(reacts_word(row.reacts), row.word);
  }
  // These two words are what AgentInRoomSettings writes under answers, so changing either one
  // changes what the screens receive.
  EXPECT_EQ(answers_word(Answers::Review), "review");
  EXPECT_EQ(answers_word(Answers::Own), "own");
  // A cost that is not a number cannot be written as one.
  EXPECT_EQ(to_json(TestResult{std::nullopt, {}, 1, std::numeric_limits<double>::quiet_NaN(), std::nullopt}),
            R"({"files":[],"secs":1,"cost":null})");
}

}  // namespace
}  // namespace nolvane::app::rows
