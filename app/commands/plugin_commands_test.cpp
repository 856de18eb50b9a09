/*
 * Checks through the dispatcher that a request line is split into its preview fields and that a
 * newer line version is turned away.
 */
#include "app/commands/plugin_commands.h"

#include <gtest/gtest.h>

#include "app/testing/shell_harness.h"

namespace nolvane::app {
namespace {

TEST(AgentCommands, OutsideRequestPreviewAnswersInPlace) {
  testing::ShellHarness shell;
  // Colons part the fields: version 1, a 64-character key, name, provider and model. The blank in
  // the name must survive.
  const std::string line =
      "nolvane-connector-request:1:" + std::string(64, 'a') + ":Desk Bot:ollama-cloud:qwen3";
  json::Value args = json::Object{};
  args.set("line", line);
  auto answer = shell.call("outside_request_preview", args);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  const json::Value& preview = (*answer)->value();
  EXPECT_EQ(*preview.find("name")->if_string(), "Desk Bot");
  EXPECT_EQ(*preview.find("provider")->if_string(), "ollama-cloud");
  EXPECT_EQ(*preview.find("model")->if_string(), "qwen3");
  // Only their presence is checked, so their wording may change freely.
  EXPECT_NE(preview.find("providerWords"), nullptr);
  EXPECT_NE(preview.find("fingerprint"), nullptr);

  // The later fields are missing too, so the version must be judged before them.
  args.set("line", "nolvane-connector-request:2:" + std::string(64, 'a'));
  auto newer = shell.call("outside_request_preview", args);
  ASSERT_TRUE(newer && !*newer);
  EXPECT_EQ(newer->error(), "this line was made by a newer nolvane; update nolvane");
}

}  // namespace
}  // namespace nolvane::app
