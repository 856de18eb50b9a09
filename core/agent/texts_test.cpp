/*
 * Checks the text helpers on small inputs with exact outputs, and the file listing on hand-written
 * output lines. The reach test uses a real temporary folder, because agent_reach_items compares
 * resolved paths when it can. The refusal test feeds one run twice, with and without its closing
 * result record, to show which reads that record removes.
 */
#include "core/agent/texts.h"

#include <gtest/gtest.h>

#include "core/store/test_support.h"

namespace nolvane::core::agent {
namespace {

TEST(AgentTexts, JoinCutAndCompare) {
  EXPECT_EQ(join_with_and({}), "");
  EXPECT_EQ(join_with_and({"a"}), "a");
  EXPECT_EQ(join_with_and({"a", "b"}), "a and b");
  EXPECT_EQ(join_with_and({"a", "b", "c"}), "a, b and c");
  EXPECT_EQ(same_text_or_none("x", "x"), "x");
  EXPECT_EQ(same_text_or_none("x", "y"), std::nullopt);
  EXPECT_EQ(same_text_or_none(std::nullopt, ""), std::nullopt);
  std::string long_text;
  // "é" takes two bytes in UTF-8, so 600 bytes are exactly 300 characters; a cut counted in bytes
  // would come out half as long.
  for (int i = 0; i < 301; ++i) long_text += "é";
  EXPECT_EQ(short_answer_text(long_text), long_text.substr(0, 600));
  EXPECT_EQ(short_answer_text(" \n\t"), "no answer");
  EXPECT_EQ(short_answer_text("  ok "), "ok");
  // "/" and "//" both end as "/", as one character stays, while "C:\" loses its slash. The "Ä"
  // shows that lower-casing goes beyond ASCII.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"/", "/"}, {"C:\\", "c:"}, {"C:/Users/ÄNN//", "c:/users/änn"}, {"//", "/"}}) {
    SCOPED_TRACE(in);
    EXPECT_EQ(path_compare_text(in), out);
  }
}

TEST(AgentTexts, ReachNamesWhatOthersCanGetAt) {
  store::testing::TempDir home;
  // Created on disk so that the folder can be resolved like the home folder around it.
  std::filesystem::create_directories(home.path() / "docs");
  AgentSetup setup;
  setup.skills = {"s1", "s2"};
  setup.tools = {ToolSpec{.name = "t"}};
  EXPECT_EQ(agent_reach_text(setup, home.path().string()),
            "others here can reach skills and a tool through this agent");
  setup = {};
  // A folder inside home is not the home folder, so there is nothing to name and the text is none.
  setup.folders = {{(home.path() / "docs").string(), true}};
  EXPECT_EQ(agent_reach_text(setup, home.path().string()), std::nullopt);
  setup.global_claude_md = true;
  // The trailing slash makes the text differ from the home argument, yet the two must still match.
  setup.folders.push_back({home.path().string() + "/", false});
  EXPECT_EQ(agent_reach_items(setup, home.path().string()),
            (std::vector<std::string>{"your personal instructions", "the home folder"}));
  // With no home known the folders are not looked at, although one of them is the home folder.
  EXPECT_EQ(agent_reach_items(setup, ""), (std::vector<std::string>{"your personal instructions"}));
}

TEST(AgentTexts, FilesReadInARun) {
  std::vector<std::string> lines = {
      R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a","path":"/b"}},)"
      R"({"type":"tool_use","name":"Write","input":{"file_path":"/w"}},{"type":"text","name":"Read","input":{"path":"/t"}}]}})",
      R"({"type":"tool_use","name":"Grep","input":{"path":"/g"}})",
      "not json tool_use",
      R"({"type":"tool_use","name":"Glob","input":{"file_path":"/a"}})",
      R"({"type":"tool_use","name":"read","input":{"file_path":"/lower"}})",
      R"({"type":"tool_use","name":"Read","input":{"file_path":""}})",
  };
  // /b loses to file_path in the same input, /w belongs to a Write and /t to a text item. The Grep
  // counts as a line of its own. The broken line passes the text search but fails the parse, the
  // Glob repeats /a, "read" is not "Read", and the last path is empty.
  EXPECT_EQ(files_read_in_run(lines), (std::vector<std::string>{"/a", "/g"}));
}

TEST(AgentTexts, ReadsTheToolRefusedAreNotFilesRead) {
  auto use = [](std::string_view id, std::string_view path) {
    return R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + std::string(id) +
           R"(","name":"Read","input":{"file_path":")" + std::string(path) + R"("}}]}})";
  };
  // The id must repeat that of an earlier use line, since this is the only link between a result
  // and the path it answers for.
  auto answer = [](std::string_view id, bool is_error) {
    return R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")" + std::string(id) +
           R"(","is_error":)" + (is_error ? "true" : "false") + R"(,"content":"x"}]}})";
  };
  std::vector<std::string> lines = {
      use("t1", "/docs/a"),
      answer("t1", false),
      use("t2", "/docs/.env"),
      answer("t2", true),
      use("t3", "/docs/closed/b"),
      use("t4", "/docs/again"),
      use("t5", "/docs/again"),
      use("t6", "/docs/twice"),
      answer("t6", false),
      use("t7", "/docs/twice"),
      R"({"type":"result","is_error":false,"result":"r","permission_denials":[)"
      R"({"tool_name":"Read","tool_use_id":"t3","tool_input":{"file_path":"/docs/closed/b"}},)"
      R"({"tool_name":"Read","tool_use_id":"t7","tool_input":{"file_path":"/docs/twice"}},)"
      R"({"tool_name":"Read","tool_input":{"file_path":"/docs/again"}}]})",
  };
  // Refused by an error result, by the denial's use and by the path of a
  // denial naming no use; the denied second read of /docs/twice leaves the
  // first one read.
  EXPECT_EQ(files_read_in_run(lines), (std::vector<std::string>{"/docs/a", "/docs/twice"}));
  lines.pop_back();
  // Without the result record only t2 stays refused, by its error result. The paths of t3 and of
  // t4 and t5 come back in first-seen order, so /docs/twice moves to the end.
  EXPECT_EQ(files_read_in_run(lines),
            (std::vector<std::string>{"/docs/a", "/docs/closed/b", "/docs/again", "/docs/twice"}));
}

}  // namespace
}  // namespace nolvane::core::agent
