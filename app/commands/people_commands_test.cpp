// The people and key commands up to their first store or relay step,
// through the dispatcher over a fresh profile: the argument checks that run
// before the lock, and the guards that stop a command while the store is
// lent out. What they do against a relay is in tests/people_commands_e2e_test.cpp.
#include "app/commands/people_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/commands/key_changes_cmd.h"
#include "app/support/guards.h"
#include "app/testing/shell_harness.h"

namespace nolvane::app::commands {
namespace {

using testing::object_of;

std::string people_error_of(testing::ShellHarness& shell, std::string_view name, const json::Value& args) {
  auto answer = shell.call(name, args);
  if (!answer) return "no answer";
  if (*answer) return "answered " + json::write(**answer);
  return answer->error();
}

TEST(PeopleCommands, ArgumentChecksComeBeforeTheLock) {
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    std::string error;
  };
  const Row rows[] = {
      {"remove_device on blanks", "remove_device", object_of({{"id", " \t\u00a0"}}), "a device is needed"},
      {"add_person on blanks", "add_person", object_of({{"room", "r"}, {"name", "  "}}), "the name is empty"},
      // Odd length.
      {"0aF", "accept_key_change", object_of({{"newKeyHex", "0aF"}}), std::string(kNotHex)},
      // A letter past f.
      {"0g", "accept_key_change", object_of({{"newKeyHex", "0g"}}), std::string(kNotHex)},
      {"a blank inside", "accept_key_change", object_of({{"newKeyHex", "0a 0b"}}), std::string(kNotHex)},
  };
  testing::ShellHarness shell;
  // A held lending flag shows that these fail before any guard is asked.
  shell.state->core()->state.backup_running = true;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(people_error_of(shell, row.command, row.args), row.error);
  }
  EXPECT_TRUE(shell.events.payloads("changed").empty());
}

TEST(PeopleCommands, EachCommandStopsWhileTheStoreIsLentOut) {
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
  };
  const Row rows[] = {
      {"devices", "devices", object_of({})},
      {"remove_device", "remove_device", object_of({{"id", "laptop-d4e5f6"}})},
      {"add_person", "add_person", object_of({{"room", "r"}, {"name", "bee.123"}})},
      {"start_private_chat", "start_private_chat", object_of({{"room", "r"}, {"member", "bee.123"}})},
      // Upper case and surrounding blanks pass the hex check.
      {"accept_key_change", "accept_key_change", object_of({{"newKeyHex", " 0A1b "}})},
      {"an empty key", "accept_key_change", object_of({{"newKeyHex", ""}})},
      {"key_changes", "key_changes", object_of({})},
      {"key_code", "key_code", object_of({})},
  };
  for (const bool backup : {true, false}) {
    ManualClock clock(1'760'000'000'000);
    testing::ShellHarness shell({}, AppStateOptions{&clock});
    CoreState& state = shell.state->core()->state;
    (backup ? state.backup_running : state.busy) = true;
    // Adding a person and a private chat wait out the lend first: the clock
    // runs past every such wait.
    std::atomic<bool> over{false};
    std::thread ticker([&] {
      while (!over) {
        clock.advance(kLentWaitLimit);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + (backup ? " during a backup" : " while busy"));
      EXPECT_EQ(people_error_of(shell, row.command, row.args), backup ? kBackupRunning : kBusy);
    }
    over = true;
    ticker.join();
    EXPECT_TRUE(shell.events.payloads("changed").empty());
    EXPECT_FALSE(state.own_device_count.has_value());
  }
}

}  // namespace
}  // namespace nolvane::app::commands
