/*
 * Tests the agents command through the shell harness, and draft_view directly, against one store
 * with five agent records. SetUp fills the store, moves it into a client and places that client in
 * the shared core, so later changes go through the core's device under the lock. The cases compare
 * the full JSON, follow the needs-test mark as setup and folders change, and check the fallback
 * names of drafts.
 */
#include "app/commands/agent_list.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/testing/shell_harness.h"
#include "core/agent/records.h"
#include "core/agent/tested_paths.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

namespace fs = std::filesystem;
using testing::object_of;

// The person half of the identity both stores are opened with; the part after the slash is the
// device, which the list shows as "laptop".
const std::string kListPerson(32, 'a');

// Each record stands for one kind of row: 111111111111 has a store file and is in upkeep,
// 222222222222 is outside, 333333333333 has a client but also a kept error, 444444444444 is
// deleted, and 555555555555 has a setup that reaches something private.
class AgentList : public ::testing::Test {
 protected:
  void SetUp() override {
    // All records must be written before the store is moved into the client below; after that this
    // variable no longer holds it.
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", kListPerson + "/laptop-0a0bff");
    put(store, "agent.111111111111", R"({"name":"Plain","created":1,"perMinute":3})");
    put(store, "agent.222222222222",
        R"({"name":"Helper","created":1,"outside":true,"provider":"ollama-cloud","model":"qwen"})");
    put(store, "agent.333333333333", R"({"name":"Broken","created":1})");
    put(store, "agent.444444444444", R"({"deleted":true})");
    put(store, "agent.555555555555", R"({"name":"Wide","created":1})");
    ASSERT_TRUE(core::store::put_local_setting(store, "agent_setup.555555555555",
                                               *json::parse(R"({"globalClaudeMd":true})")));
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    auto agent_client =
        core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                           dir_, "agent", kListPerson + "/laptop-0a0bff")),
                                       "http://127.0.0.1:9", {});
    ASSERT_TRUE(agent_client);
    CoreLock lock = lock_app_state(core());
    lock->device.emplace(std::move(*client));
    lock->agent_clients.emplace("333333333333", std::move(*agent_client));
    // Set beside a working client on purpose, to show that the error alone makes the row not
    // runnable.
    lock->agent_errors["333333333333"] = "an agent could not sign in: refused";
    lock->agents_in_upkeep.insert("111111111111");
    fs::create_directories(shell_.state->profile() / "agents");
    // The content does not matter to the computers column, since agents_computers only asks
    // whether the file exists. It is the only such file, so the other agents list no computers.
    std::ofstream(shell_.state->profile() / "agents" / "111111111111.db") << "x";
  }
  static void put(core::store::Store& store, const std::string& name, const char* value) {
    ASSERT_TRUE(core::store::put_setting(store, name, *json::parse(value)));
  }
  SharedCore& core() { return *shell_.state->core(); }

  core::store::testing::TempDir dir_;
  testing::ShellHarness shell_;
};

// The whole text is compared, so key order and left-out keys count too. The deleted agent has no
// row, agents without a stored rate show 1 per minute, and the outside row has no needsTest key.
TEST_F(AgentList, GoldenRows) {
  auto answer = shell_.call("agents", json::Object{});
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
  EXPECT_EQ(
      json::write(**answer),
      "["
      R"({"id":"111111111111","name":"Plain","private":false,"computers":["laptop"],"runnable":true,)"
      R"("perMinute":3,"outside":false,"needsTest":true},)"
      R"({"id":"222222222222","name":"Helper","private":false,"computers":[],"runnable":false,)"
      R"("perMinute":1,"outside":true,"providerWords":"Ollama cloud","model":"qwen"},)"
      R"({"id":"333333333333","name":"Broken","private":false,"computers":[],"runnable":false,)"
      R"("perMinute":1,"reason":"an agent could not sign in: refused","outside":false,"needsTest":true},)"
      R"({"id":"555555555555","name":"Wide","private":true,"computers":[],"runnable":false,)"
      R"("perMinute":1,"outside":false,"needsTest":true})"
      "]");
}

// The list says an agent needs a Test by the run gate's own check: the
// setup that passed, its folder leading where it did at the Test.
TEST_F(AgentList, AnAgentNeedsATestUnlessItsSetupAndFoldersAreTheTestedOnes) {
  const fs::path docs = dir_.path() / "docs";
  fs::create_directories(docs);
  fs::create_directories(dir_.path() / "other");
  core::agent::AgentSetup setup;
  setup.model = "m";
  setup.folders = {{docs.string(), false}};
  auto needs_test = [&]() {
    auto answer = shell_.call("agents", json::Object{});
    EXPECT_TRUE(answer && *answer) << (answer ? answer->error() : "no answer");
    // The first row is agent 111111111111, the one whose setup keep writes.
    const json::Value* plain = answer && *answer ? &(**answer).if_array()->front() : nullptr;
    // Checks for the key, not its value: the key is left out when no test is needed.
    return plain != nullptr && plain->find("needsTest") != nullptr;
  };
  auto keep = [&](bool passed, bool paths) {
    // Cleared first so that the fingerprint is taken of a setup that carries no earlier pass.
    setup.test_passed.reset();
    if (passed) setup.test_passed = core::agent::agent_setup_fingerprint(setup);
    // Released when keep returns, before needs_test sends the command that works under the same
    // lock.
    CoreLock lock = lock_app_state(core());
    core::store::Store& store = **core::net::store_of(*lock->device, "test");
    ASSERT_TRUE(core::store::put_local_setting(store, "agent_setup.111111111111", json::to_value(setup)));
    if (paths) {
      ASSERT_TRUE(core::agent::save_tested_paths(store, "111111111111", core::agent::path_targets(setup)));
    }
  };
  keep(false, false);
  EXPECT_TRUE(needs_test()) << "never tested";
  // Has to run before the step that saves paths: keep never removes saved paths, so afterwards
  // this case could not be set up again in the same store.
  keep(true, false);
  EXPECT_TRUE(needs_test()) << "a pass without the folders it saw";
  keep(true, true);
  EXPECT_FALSE(needs_test()) << "tested as it is";
  // The folder's path in the setup stays the same, so the stored pass still matches; only the
  // place the path leads to differs from the saved one.
  fs::rename(docs, dir_.path() / "docs-old");
  fs::create_directory_symlink(dir_.path() / "other", docs);
  EXPECT_TRUE(needs_test()) << "the tested folder now leads elsewhere";
}

TEST_F(AgentList, DraftViewsOfGoneAgentsAndUnnamedRooms) {
  // Held to the end of the test, because the store used below belongs to the device client inside
  // the locked state.
  CoreLock lock = lock_app_state(core());
  auto store = core::net::store_of(*lock->device, "test");
  core::answering::Draft draft;
  draft.id = "d1";
  draft.room = "r-unknown";
  draft.text = "hello";
  draft.why = "review";
  draft.at = 7;
  struct Row {
    const char* name;
    const char* agent;
    const char* want_name;
  };
  const Row rows[] = {
      {"a live agent", "111111111111", "Plain"},
      {"a deleted agent", "444444444444", "your agent"},
      {"no record", "999999999999", "your agent"},
  };
  // One draft is reused and only its agent changes, so a difference in the name comes from the
  // agent's record alone. A deleted record and a missing one must give the same words.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    draft.agent = row.agent;
    auto view = draft_view(**store, draft);
    ASSERT_TRUE(view) << view.error();
    EXPECT_EQ(view->agent_name, row.want_name);
    EXPECT_EQ(view->room_name, "this room");
    EXPECT_FALSE(view->agent_in_room) << "the agent is in no room";
    EXPECT_EQ(view->text, "hello");
    EXPECT_EQ(view->at, 7);
  }
}

}  // namespace
}  // namespace nolvane::app::agents
