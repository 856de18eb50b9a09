#include "app/commands/test_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "agent-run/test_support.h"
#include "app/test_support.h"
#include "app/testing/shell_harness.h"
#include "core/agent/store_readers.h"
#include "core/agent/tested_paths.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

namespace fs = std::filesystem;
using app::testing::object_of;
using app::testing::ScopedEnv;

// Has to satisfy is_agent_id, which test_agent_body checks first, and ends the settings key under
// which put_setup stores the setup.
constexpr std::string_view kTested = "0a1b2c3d4e5f";

// Quoting turns the whole record into one JSON string, so {"a":1} becomes {"line":"{\"a\":1}"} and
// its inner quotes survive the parse of the script.
std::string script_line(std::string_view text) { return "{\"line\":" + json::quote(text) + "}"; }

class TestAgentCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    // The id matches the one in standin_setup; without this entry read_stored_input would refuse
    // the setup before the run.
    ASSERT_TRUE(core::store::put_local_setting(
        store, "providers", *json::parse(R"([{"id":"aaaaaaaaaaaa","kind":"subscription"}])")));
    // The store moves into the client and the client into the state, which is where the command
    // looks for it. No case here syncs, so nothing needs to listen at the loopback address.
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    lock_app_state(core())->device.emplace(std::move(*client));
    fs::create_directories(records());
  }
  SharedCore& core() { return *shell_.state->core(); }
  fs::path records() const { return dir_.path() / "records"; }
  // Opening the stream truncates the file, so each call replaces the earlier script.
  void script(std::string_view steps) {
    std::ofstream(records() / "script.json") << "{\"steps\":" << steps << "}";
  }
  // Replaces the whole stored setup, and with it an earlier test_passed, since the setups passed
  // in here carry none.
  void put_setup(const core::agent::AgentSetup& setup) {
    std::string text;
    core::agent::append_json(text, setup);
    CoreLock lock = lock_app_state(core());
    ASSERT_TRUE(core::store::put_local_setting(**core::net::store_of(*lock->device, "test"),
                                               "agent_setup." + std::string(kTested), *json::parse(text)));
  }
  core::agent::AgentSetup stored() {
    CoreLock lock = lock_app_state(core());
    return core::agent::read_agent_setup(**core::net::store_of(*lock->device, "test"), kTested).value();
  }
  core::agent::AgentSetup standin_setup() {
    core::agent::AgentSetup setup;
    setup.provider = "aaaaaaaaaaaa";
    setup.model = "standin:script";
    return setup;
  }
  // Folds the outcomes into one string. A command that failed starts with "error: ", while a run
  // that failed is a normal reply, so it comes back as JSON with an "error" member.
  std::string run() {
    auto answer = shell_.call("test_agent", object_of({{"id", kTested}}), std::chrono::seconds(30));
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  }
  bool running() { return !lock_app_state(core())->running_agents.empty(); }

  // The order of these members matters: the records path is built from dir_, and both variables
  // are set before the shell is made. Destruction goes the other way, so the shell ends while the
  // folder and the variables still stand.
  core::store::testing::TempDir dir_;
  ScopedEnv path_{"PATH", NOLVANE_STANDIN_BIN};
  // A member and not a temporary, so the pointer given to records_ stays valid for as long as
  // records_ lives.
  std::string records_text_ = (dir_.path() / "records").string();
  ScopedEnv records_{"XDG_NOLVANE_STANDIN", records_text_.c_str()};
  testing::ShellHarness shell_;
};

TEST_F(TestAgentCommand, APassWritesTheFingerprintOfTheTestedSetup) {
  script("[" + script_line(R"({"type":"result","is_error":false,"result":"no folders here"})") + "]");
  const core::agent::AgentSetup setup = standin_setup();
  put_setup(setup);
  const std::string answer = run();
  EXPECT_NE(answer.find(R"("answer":"no folders here")"), std::string::npos) << answer;
  // The word would show up both in a failed command's prefix and in a failed run's JSON member, so
  // one search rules out both.
  EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
  EXPECT_EQ(stored().test_passed, core::agent::agent_setup_fingerprint(setup));
  EXPECT_EQ(*agent_run::testing::standin_record(records()).find("prompt")->if_string(), kNoFolderPrompt);
  EXPECT_FALSE(running());
  // Exactly one: the event at the end of test_agent_body. Two would mean that record_pass had sent
  // one as well.
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
}

TEST_F(TestAgentCommand, APassKeepsWhereTheFoldersLed) {
  script("[" + script_line(R"({"type":"result","is_error":false,"result":"read it"})") + "]");
  const fs::path docs = dir_.path() / "docs";
  fs::create_directories(docs);
  fs::create_directories(dir_.path() / "other");
  core::agent::AgentSetup setup = standin_setup();
  setup.folders = {{docs.string(), true}};
  put_setup(setup);
  // Works out the targets afresh at each call, so it compares what the pass saved with where the
  // folders lead at that moment.
  const auto hold = [&] {
    CoreLock lock = lock_app_state(core());
    return core::agent::tested_paths_hold(**core::net::store_of(*lock->device, "test"), kTested, setup,
                                          core::agent::path_targets(setup));
  };
  EXPECT_EQ(hold(), false) << "not tested yet";
  const std::string answer = run();
  EXPECT_EQ(answer.find("error"), std::string::npos) << answer;
  EXPECT_EQ(hold(), true);
  // The setup still names the same path, but that path is now a link to another folder. The saved
  // targets must stop matching although the setup's text did not change.
  fs::rename(docs, dir_.path() / "docs-old");
  fs::create_directory_symlink(dir_.path() / "other", docs);
  EXPECT_EQ(hold(), false);
}

TEST_F(TestAgentCommand, AFailedRunWritesNothing) {
  struct Case {
    std::string name;
    std::string record;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the tool's words", R"({"type":"result","is_error":true,"result":"it broke"})", "it broke"},
      {"an empty result names its subtype",
       R"({"type":"result","subtype":"error_max_turns","is_error":true,"result":""})",
       "Claude Code stopped: it reached its turn limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script("[" + script_line(c.record) + "]");
    // Stored again for each case, so the check of test_passed below starts from a setup without
    // one.
    put_setup(standin_setup());
    const auto answer = json::parse(run());
    // Parsing also proves that the command itself succeeded, since a text starting with "error: "
    // is not JSON.
    ASSERT_TRUE(answer);
    const json::Value* error = answer->find("error");
    ASSERT_NE(error, nullptr) << json::write(*answer);
    EXPECT_EQ(*error->if_string(), c.error);
    EXPECT_EQ(stored().test_passed, std::nullopt);
    EXPECT_FALSE(running());
  }
}

TEST_F(TestAgentCommand, ASecondTestWaitsAndASetupSavedMeanwhileIsNotPassed) {
  // The stand-in holds its answer until the test has acted.
  script(R"([{"touch":"started"},{"wait_file":"go"},)" +
         script_line(R"({"type":"result","is_error":false,"result":"ok"})") + "]");
  put_setup(standin_setup());
  std::string first;
  std::thread runner([&] { first = run(); });
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(records() / "started") && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(running());
  EXPECT_EQ(run(), "error: this agent is already running; try again in a moment");
  core::agent::AgentSetup changed = standin_setup();
  // One changed limit is enough to alter the fingerprint. The save can take the state lock because
  // the command does not hold it during the run.
  changed.limits.secs = 60;
  put_setup(changed);
  std::ofstream(records() / "go").flush();
  runner.join();
  EXPECT_NE(first.find(R"("error":"the setup changed during the Test; test again")"), std::string::npos)
      << first;
  EXPECT_EQ(stored().test_passed, std::nullopt);
  EXPECT_FALSE(running());
}

TEST_F(TestAgentCommand, AGoneProviderReleasesTheMark) {
  core::agent::AgentSetup setup = standin_setup();
  setup.provider = "bbbbbbbbbbbb";
  put_setup(setup);
  EXPECT_EQ(run(), "error: the provider this agent was set up with is gone from this computer");
  EXPECT_FALSE(running());
  // The second call must give the same error; a mark left behind by the first would make it say
  // that the agent is already running.
  EXPECT_EQ(run(), "error: the provider this agent was set up with is gone from this computer");
}

}  // namespace
}  // namespace nolvane::app::agents
