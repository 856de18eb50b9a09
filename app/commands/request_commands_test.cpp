/*
 * Sends request_answer bad modes and message lists while the test itself holds the state lock, and
 * expects each refusal word for word.
 */
#include "app/commands/request_commands.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "app/testing/shell_harness.h"

namespace nolvane::app::answering {
namespace {

using testing::object_of;

// Makes distinct ids counted from zero: picked(3) gives m0, m1 and m2, and picked(0) an empty
// list.
json::Value picked(std::size_t count) {
  json::Array ids;
  for (std::size_t i = 0; i < count; ++i) ids.emplace_back(fmt::format("m{}", i));
  return json::Value(std::move(ids));
}

TEST(RequestAnswerCommand, BadArgumentsAreRefusedBeforeTheLock) {
  testing::ShellHarness shell;
  struct Row {
    const char* name;
    const char* mode;
    std::size_t messages;
    const char* error;
  };
  const Row rows[] = {
      {"a capital letter", "Review", 1, "unknown reply mode Review"},
      // The mode is looked at first.
      {"a wrong mode and no messages", "reply", 0, "unknown reply mode reply"},
      {"no messages", "own", 0, "choose at least one message to answer"},
      {"51 messages", "review", 51, "select at most 50 messages"},
  };
  // The state lock is held all along: the refusals never wait for it.
  CoreLock held = lock_app_state(*shell.state->core());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Only the mode and the number of messages vary; room and agent stay the same, so the refusal
    // can only come from those two.
    auto answer = shell.call("request_answer",
                             object_of({{"room", "garden"},
                                        {"agent", "0a0b0c0d0e0f"},
                                        {"messages", picked(row.messages)},
                                        {"mode", row.mode}}),
                             std::chrono::seconds(60));
    // A body that waited for the lock would give no answer within the 60 seconds and fail here.
    ASSERT_TRUE(answer) << "no answer";
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), row.error);
  }
}

}  // namespace
}  // namespace nolvane::app::answering
