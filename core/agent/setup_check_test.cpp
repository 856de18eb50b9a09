/*
 * Runs the setup, tool and limit checks through tables of inputs and compares the complete error
 * text, so a change of wording or of order fails here. The fixture builds a small tree of real
 * folders, because check_agent_setup resolves paths and looks for SKILL.md on disk. The tool and
 * run-limit checks read no files and use plain tests. Several rows break two rules at once, and
 * the text they expect shows which rule must be reported first.
 */
#include "core/agent/setup_check.h"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/store/test_support.h"

namespace nolvane::core::agent {
namespace {

namespace fs = std::filesystem;

// Both get past a bare "<= 0" test, so the rows that use them fail if the isfinite test is
// dropped.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

class SetupCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // "work" and "Work" are separate folders only where file names are case-sensitive.
    // "skills/odd/SKILL.md" is made as a folder on purpose, to show that the name alone does not
    // make a skill. "skills/empty" has no such entry at all.
    for (const char* folder :
         {"work/notes", "Work", "skills/review", "skills/empty", "skills/odd/SKILL.md", "my#docs"}) {
      fs::create_directories(at(folder));
    }
    std::ofstream(at("skills/review/SKILL.md")) << "# Review";
    std::ofstream(at("plain.txt")) << "x";
  }
  // Gives the full path as text, the form in which a setup holds its folders and skills and in
  // which the messages quote them.
  std::string at(std::string_view rel) const { return (dir_.path() / rel).string(); }

  // The test framework builds a new fixture object for each test, so each one gets its own tree.
  store::testing::TempDir dir_;
};

// Fills the members by position, leaving the third empty, so a change in the order of ToolSpec's
// members must be followed here.
ToolSpec tool(std::string name, std::string command, std::vector<std::string> allowed) {
  return {std::move(name), std::move(command), {}, std::move(allowed)};
}

TEST_F(SetupCheckTest, RulesInOrder) {
  struct Row {
    const char* name;
    AgentSetup setup;
    expected<void, std::string> want;
  };
  // This helper and the two after it set one part of a setup and leave the rest at its defaults. A
  // row that expects success therefore relies on the default limits being valid, which the
  // "defaults" row checks by itself.
  auto folders = [](std::vector<FolderSpec> f, std::vector<std::string> skills = {}) {
    AgentSetup s;
    s.folders = std::move(f);
    s.skills = std::move(skills);
    return s;
  };
  auto tools = [](std::vector<ToolSpec> t) {
    AgentSetup s;
    s.tools = std::move(t);
    return s;
  };
  // The rows give seconds, cost and turns in that order. Each failing row starts from acceptable
  // values and spoils one, such as {300, 0, 30} for the cost.
  auto limits = [](Limits l) {
    AgentSetup s;
    s.limits = l;
    return s;
  };
  // Turns a text into the failed result that a row expects; an empty {} in its place stands for
  // success.
  auto fail = [](std::string text) { return expected<void, std::string>(unexpected(std::move(text))); };
  // Kept in variables because these paths appear both in the inputs and in the expected messages.
  const std::string work = at("work");
  const std::string notes = at("work/notes");
  // The duplicate row gives one folder as "work" and "work/" with different subfolder settings,
  // and still expects a duplicate, quoted as first written. The nesting rows differ only in
  // whether the outer folder is open to its subfolders; the inner folder's own setting does not
  // matter. The time limit is tried on both sides of its edge: 3600 passes and 3601 is refused.
  const Row rows[] = {
      {"defaults", AgentSetup{}, {}},
      {"missing folder", folders({{at("gone"), false}}),
       fail("folder not found: " + at("gone") + ": No such file or directory")},
      {"a file as folder", folders({{at("plain.txt"), true}}), fail(at("plain.txt") + " is not a folder")},
      {"skill without SKILL.md", folders({}, {at("skills/empty")}),
       fail("the skill folder " + at("skills/empty") + " has no SKILL.md")},
      {"skill whose SKILL.md is a folder", folders({}, {at("skills/odd")}),
       fail("the skill folder " + at("skills/odd") + " has no SKILL.md")},
      {"a good skill", folders({}, {at("skills/review")}), {}},
      {"a folder given twice", folders({{work, true}, {work + "/", false}}), fail(work + " is given twice")},
      {"a folder and a skill at one path", folders({{at("skills/review"), true}}, {at("skills/review")}),
       fail(at("skills/review") + " is given twice")},
      {"inside a folder without subfolders", folders({{work, false}, {notes, true}}),
       fail(notes + " lies inside " + work +
            ", whose subfolders the agent may not read; allow that folder's subfolders, or remove one of the "
            "two")},
      {"inside a folder with subfolders", folders({{work, true}, {notes, false}}), {}},
      {"a skill inside a folder without subfolders", folders({{at("skills"), false}}, {at("skills/review")}),
       fail(at("skills/review") + " lies inside " + at("skills") +
            ", whose subfolders the agent may not read; allow that folder's subfolders, or remove one of the "
            "two")},
      // Linux paths differ by case: two folders, neither inside the other.
      {"work beside Work", folders({{work, false}, {at("Work"), false}}), {}},
      {"a hash in a folder's name", folders({{at("my#docs"), true}}), {}},
      {"tool name with a blank", tools({tool("my tool", "/bin/t", {"read"})}),
       fail("tool name \"my tool\": use letters, digits, _ and - only")},
      {"empty tool name", tools({tool("", "/bin/t", {"read"})}),
       fail("tool name \"\": use letters, digits, _ and - only")},
      {"accented tool name", tools({tool("caf\u00e9", "/bin/t", {"read"})}),
       fail("tool name \"caf\u00e9\": use letters, digits, _ and - only")},
      // The setup check names a missing command before the allowed list.
      {"no command and nothing allowed", tools({tool("t", "  ", {})}), fail("tool t: no command")},
      {"nothing allowed", tools({tool("t", "/bin/t", {})}),
       fail("the tool t has no allowed actions; allow at least one, or leave the tool out")},
      {"bad action", tools({tool("t", "/bin/t", {"read", "wr ite"})}),
       fail("tool t: action name \"wr ite\": use letters, digits, _ and - only")},
      {"secs 0", limits({0, 0.5, 30}), fail("the time limit must be at least 1 second")},
      {"secs 3600", limits({3600, 0.5, 30}), {}},
      {"secs 3601", limits({3601, 0.5, 30}),
       fail("the time limit must be at most 3600 seconds (the relay's longest run)")},
      {"usd 0", limits({300, 0, 30}), fail("the cost limit must be a positive amount")},
      {"usd -1", limits({300, -1, 30}), fail("the cost limit must be a positive amount")},
      {"usd inf", limits({300, kInf, 30}), fail("the cost limit must be a positive amount")},
      {"usd NaN", limits({300, kNaN, 30}), fail("the cost limit must be a positive amount")},
      {"turns 0", limits({300, 0.5, 0}), fail("the turn limit must be at least 1")},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure message, since all rows share one check.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_agent_setup(row.setup), row.want);
  }
}

TEST(RunChecks, ToolsAndLimitsInTheirOwnOrder) {
  // Starts from a tool that passes all the other rules, so only the secret names can cause the
  // error.
  auto with_secrets = [](std::vector<std::string> names) {
    ToolSpec t = tool("t", "/bin/t", {"read"});
    t.secrets = std::move(names);
    return t;
  };
  struct Row {
    const char* name;
    ToolSpec tool;
    expected<void, std::string> want;
  };
  // "allowed before command" and "action before command" each leave the command empty as well, so
  // they pass only if the command is checked last. The command " \t" counts as empty because white
  // space is trimmed. "files-1_x" uses each kind of character a tool name may hold except a
  // capital.
  const Row tools[] = {
      {"blank in name", tool("a b", "/bin/t", {"read"}),
       unexpected(std::string("tool name \"a b\": use letters, digits, _ and - only"))},
      {"empty name", tool("", "/bin/t", {"read"}),
       unexpected(std::string("tool name \"\": use letters, digits, _ and - only"))},
      {"accented name", tool("\u00e9t\u00e9", "/bin/t", {"read"}),
       unexpected(std::string("tool name \"\u00e9t\u00e9\": use letters, digits, _ and - only"))},
      // Before a run the allowed list comes before the command.
      {"allowed before command", tool("t", "", {}),
       unexpected(
           std::string("the tool t has no allowed actions; allow at least one, or leave the tool out"))},
      {"action before command", tool("t", "", {"a!"}),
       unexpected(std::string("tool t: action name \"a!\": use letters, digits, _ and - only"))},
      {"no command", tool("t", " \t", {"read"}), unexpected(std::string("tool t: no command"))},
      {"good", tool("files-1_x", "/bin/t", {"read"}), {}},
      {"a secret name with -", with_secrets({"API-KEY"}),
       unexpected(std::string(
           "tool t: secret name \"API-KEY\": use letters, digits and _ only, not a digit first"))},
      {"a secret name with a digit first", with_secrets({"1KEY"}),
       unexpected(
           std::string("tool t: secret name \"1KEY\": use letters, digits and _ only, not a digit first"))},
      {"an empty secret name", with_secrets({""}),
       unexpected(
           std::string("tool t: secret name \"\": use letters, digits and _ only, not a digit first"))},
      {"a secret named twice", with_secrets({"GH_TOKEN", "GH_TOKEN"}),
       unexpected(std::string("tool t: the secret GH_TOKEN is named twice"))},
      {"good secrets", with_secrets({"GH_TOKEN", "_x2"}), {}},
  };
  for (const Row& row : tools) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_agent_tools(row.tool), row.want);
  }
  // The values are model, turns, budget and seconds. A model of a single blank counts as not
  // given.
  EXPECT_EQ(check_run_limits({" ", 1, 1, 1}), unexpected(std::string("no model given")));
  // With no turns and no time only the turns are named.
  EXPECT_EQ(check_run_limits({"m", 0, 1, 0}), unexpected(std::string("max_turns must be at least 1")));
  // Zero and -1 are stopped by the comparison with 0, NaN and infinity by the test for a finite
  // number.
  for (double usd : {0.0, -1.0, kNaN, kInf}) {
    EXPECT_EQ(check_run_limits({"m", 1, usd, 1}),
              unexpected(std::string("max_budget_usd must be a positive number")));
  }
  EXPECT_EQ(check_run_limits({"m", 1, 1, 0}), unexpected(std::string("time_limit_secs must be at least 1")));
  // There is no smallest budget: any finite amount above 0 passes, even a billionth.
  EXPECT_TRUE(check_run_limits({"m", 1, 1e-9, 1}));
}

}  // namespace
}  // namespace nolvane::core::agent
