/*
 * Checks import parsing on plain strings, then the built text and warnings on real files in a
 * temporary folder. The fixture supplies inputs whose start folder and sole readable folder is
 * "work"; a test writes its files, adjusts the inputs and calls build_instructions. Several tests
 * compare whole texts or warning lists, so a changed heading, blank line or message shows up here.
 */
#include "agent-run/instructions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-run/test_support.h"
#include "app/testing/scoped_env.h"

namespace nolvane::agent_run {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;
using testing::write_text;

TEST(FindInstructionImports, TakesOnlyReferencesOutsideCode) {
  // Each pair is a text and the imports expected from it. In the sixth, "(@c.md!" is no import
  // because "(" stands before the "@", while "@b.md)" just loses its bracket. In the last, the
  // first token is all punctuation and vanishes, and a "\r" ending the text is removed even with
  // no newline after it.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"See @docs/setup.md.", {"docs/setup.md"}},
      {"See `@docs/setup.md`.", {}},
      {"```\n@inside.md\n```\n@after.md", {"after.md"}},
      {"  ~~~\n@inside.md\n~~~", {}},
      {"mail ann@example.com", {}},
      {"@a.md, @b.md) and (@c.md!", {"a.md", "b.md"}},
      {"@x.md`@y.md`", {"x.md"}},
      {"@.,;\r\n@z.md\r", {"z.md"}},
  };
  for (const auto& [text, imports] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(find_instruction_imports(text), imports);
  }
}

class InstructionsTest : public ::testing::Test {
 protected:
  // Canonical, so that expected paths match the built ones even when the temporary folder is
  // reached through a symbolic link.
  fs::path root() const { return fs::canonical(dir_.path()); }

  InstructionInputs inputs() const {
    InstructionInputs in;
    // The trailing blanks show that the base text is trimmed to "BASE" and one newline.
    in.base_text = "BASE  \n";
    in.start_folder = root() / "work";
    in.folders = {{root() / "work", true}};
    return in;
  }

  TempDir dir_;
};

// AGENTS.md is present but must not appear, since CLAUDE.md wins. The "home" folder is not among
// the readable folders, yet its file is used, as the global file is named by the owner's setup.
// The blank order still yields a "- " line.
TEST_F(InstructionsTest, SectionsComeInTheirOrder) {
  write_text(dir_.path() / "work" / "CLAUDE.md", "claude text\n");
  write_text(dir_.path() / "work" / "AGENTS.md", "agents text\n");
  write_text(dir_.path() / "home" / "CLAUDE.md", "mine\n");
  write_text(dir_.path() / "skill" / "SKILL.md", "skill text\n\n");
  auto in = inputs();
  in.orders = {"  be brief  ", " "};
  in.skills = {root() / "skill"};
  in.global_instructions = root() / "home" / "CLAUDE.md";
  auto built = build_instructions(in);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(built->text,
            "BASE\n\n# Project instructions (from CLAUDE.md of the start folder)\n\nclaude text\n"
            "\n# The owner's personal instructions (their global CLAUDE.md)\n\nmine\n"
            "\n\n# Skill: skill\n\nIts folder, which you can read: " +
                (root() / "skill").string() +
                "\nFiles it mentions are relative to that folder. Parts that need running a program "
                "are not available.\n\nskill text\n"
                "\n# Orders from your owner\n\n- be brief\n- \n");
  EXPECT_TRUE(built->warnings.empty());
}

TEST_F(InstructionsTest, AgentsFileWhenThereIsNoClaudeFile) {
  // Written without a final newline; the one expected below is added by the build.
  write_text(dir_.path() / "work" / "AGENTS.md", "agents text");
  auto built = build_instructions(inputs());
  ASSERT_TRUE(built);
  EXPECT_THAT(built->text, HasSubstr("(from AGENTS.md of the start folder)\n\nagents text\n"));
}

TEST_F(InstructionsTest, ImportsAreFollowedWithinTheRules) {
  fs::path work = dir_.path() / "work";
  write_text(work / "CLAUDE.md",
             "See @docs/setup.md.\n@reviewer please "
             "look\n@notes.md\n@sub/inner/deep.md\n@.env\n@docs\n@docs/setup.md\n"
             "@a1.md\n@cycle1.md\n");
  write_text(work / "docs" / "setup.md", "set up");
  write_text(work / "sub" / "inner" / "deep.md", "deep");
  write_text(work / ".env", "KEY=1");
  // A chain in which each file imports the next: a1 is taken at depth 0, a5 at depth 4, and a6
  // meets the limit at depth 5.
  for (int i = 1; i <= 6; ++i) {
    write_text(work / ("a" + std::to_string(i) + ".md"),
               "level " + std::to_string(i) + (i < 6 ? "\n@a" + std::to_string(i + 1) + ".md" : ""));
  }
  write_text(work / "cycle1.md", "one @cycle2.md");
  write_text(work / "cycle2.md", "two @cycle1.md");
  auto in = inputs();
  // The closer folder forbids subfolders, which refuses sub/inner/deep.md although "work" allows
  // them.
  in.folders.push_back({root() / "work" / "sub", false});
  auto built = build_instructions(in);
  ASSERT_TRUE(built) << built.error();
  EXPECT_THAT(built->text, HasSubstr("<!-- imported: @docs/setup.md -->\nset up"));
  EXPECT_THAT(built->text, HasSubstr("level 5"));
  EXPECT_THAT(built->text, Not(HasSubstr("level 6")));
  EXPECT_THAT(built->text, HasSubstr("<!-- imported: @cycle2.md -->\ntwo @cycle1.md"));
  // First and last position agree, so the file named twice was appended once.
  EXPECT_EQ(built->text.find("<!-- imported: @docs/setup.md -->"),
            built->text.rfind("<!-- imported: @docs/setup.md -->"));
  // Order follows the tokens in the text, with the nested a6 last. "@reviewer", the repeated
  // setup.md and the cycle leave no warning.
  EXPECT_EQ(built->warnings, (std::vector<std::string>{
                                 "import @notes.md skipped: no such file",
                                 "import @sub/inner/deep.md skipped: in a subfolder the agent may not read",
                                 "import @.env skipped: a secret file",
                                 "import @docs skipped: not a file",
                                 "import @a6.md skipped: more than 5 levels deep",
                             }));
}

TEST_F(InstructionsTest, FailuresEndTheBuild) {
  // Makes the start folder exist with neither instructions file in it, which is no error; the
  // build goes on to the global file and fails there.
  write_text(dir_.path() / "work" / ".keep", "");
  auto in = inputs();
  in.global_instructions = dir_.path() / "missing" / "CLAUDE.md";
  auto built = build_instructions(in);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error(), "cannot read the global CLAUDE.md " + in.global_instructions->string() +
                               ": No such file or directory");
}

TEST_F(InstructionsTest, AFileImportedByTwoTopLevelFilesComesUnderEach) {
  write_text(dir_.path() / "work" / "CLAUDE.md", "project @shared.md");
  // Resolves from "home" and lands in "work", so the folder rules accept it. The set of taken
  // files starts anew for the global file, hence the second copy.
  write_text(dir_.path() / "home" / "CLAUDE.md", "mine @../work/shared.md");
  write_text(dir_.path() / "work" / "shared.md", "shared");
  auto in = inputs();
  in.global_instructions = root() / "home" / "CLAUDE.md";
  auto built = build_instructions(in);
  ASSERT_TRUE(built) << built.error();
  auto project = built->text.find("project @shared.md\n\n<!-- imported: @shared.md -->\nshared");
  auto global = built->text.find("mine @../work/shared.md\n\n<!-- imported: @../work/shared.md -->\nshared");
  EXPECT_NE(project, std::string::npos) << built->text;
  EXPECT_NE(global, std::string::npos) << built->text;
  EXPECT_LT(project, global);
  EXPECT_TRUE(built->warnings.empty());
}

TEST_F(InstructionsTest, HomeImportsResolveFromHomeElseUserProfile) {
  write_text(dir_.path() / "work" / "CLAUDE.md", "@~/work/extra.md");
  write_text(dir_.path() / "work" / "extra.md", "extra");
  struct Case {
    std::string name;
    const char* home;
    const char* user_profile;
  };
  // Must outlive cases, which keep pointers into this string.
  const std::string home = root().string();
  const std::vector<Case> cases = {
      {"HOME", home.c_str(), "/nowhere"},
      {"USERPROFILE when HOME is unset", nullptr, home.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app::testing::ScopedEnv home_env("HOME", c.home);
    app::testing::ScopedEnv profile_env("USERPROFILE", c.user_profile);
    auto built = build_instructions(inputs());
    ASSERT_TRUE(built) << built.error();
    EXPECT_THAT(built->text, HasSubstr("<!-- imported: @~/work/extra.md -->\nextra"));
  }
}

}  // namespace
}  // namespace nolvane::agent_run
