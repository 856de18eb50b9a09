/*
 * Runs the agent commands through the shell harness against a scripted relay and a device store in
 * a temporary directory. SetUp connects a relay client over that store and places it in the app
 * state, so a command finds a live device without connecting first. A test then seeds records or
 * flags, calls a command by name, and compares its answer with what is left behind: stored
 * records, `changed` events, the count of putSetting requests and the profile directory. The
 * helpers that need the state lock take it for their own duration, so tests call them one after
 * another without holding it.
 */
#include "app/commands/record_commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/testing/shell_harness.h"
#include "core/agent/store_readers.h"
#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/settings.h"

namespace nolvane::app::agents {
namespace {

namespace scripted = core::net::scripted;
using testing::object_of;

// An id the commands accept as well formed. Tests pair it with put_record to know the agent's id
// beforehand; create_agent makes its own id, which has to be read back from the store.
constexpr std::string_view kKnown = "0123456789ab";

// A device connected to a relay that answers putSetting and setAgents.
class AgentRecordCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    scripted::FakeRelay::Script script;
    // Runs for each request the relay gets and reads refuse_agents_ at that moment, so a test can
    // turn the refusal on after SetUp. The reply repeats the request's id.
    script.on_request = [this](const json::Value& request) -> std::vector<scripted::Reply> {
      const std::string op = *request.find("t")->if_string();
      const std::uint64_t id = *request.find("id")->if_unsigned();
      if (op == "putSetting") {
        // Counted before the reply is built, so the first putSetting is answered with version 1
        // and the second with version 2.
        ++puts_;
        return {scripted::text(R"({"t":"re","id":)" + std::to_string(id) + R"(,"ok":{"version":)" +
                               std::to_string(puts_.load()) + "}}")};
      }
      // Without the flag, setAgents falls through to the plain empty `ok` below, like any request
      // other than putSetting.
      if (op == "setAgents" && refuse_agents_) {
        return {scripted::text(R"({"t":"re","id":)" + std::to_string(id) + R"(,"err":"too many agents"})")};
      }
      return {scripted::text(R"({"t":"re","id":)" + std::to_string(id) + R"(,"ok":{}})")};
    };
    relay_ = std::make_unique<scripted::FakeRelay>(std::move(script));
    core::store::Store store =
        core::rooms::testing::open_store(dir_, "device", std::string(32, 'a') + "/desk");
    core::net::ClientOptions options;
    options.limits.answer = std::chrono::milliseconds(500);
    // The store moves into the client here. From then on it is reached only through the device in
    // the state, which is what store() does.
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 relay_->address(), options);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());
    // The client was connected by hand, so the flag has to be set by hand too; both change under
    // one hold of the lock.
    CoreLock state = lock_app_state(core());
    state->device.emplace(std::move(*client));
    state->connection_up = true;
  }

  SharedCore& core() { return *shell_.state->core(); }
  // Takes the state instead of locking, so the caller must hold the lock for as long as it uses
  // the reference. It expects a device to be set and its store to be at home.
  core::store::Store& store(CoreState& state) { return **core::net::store_of(*state.device, "test"); }
  // Folds three outcomes into one string: no reply from the harness, a command's error behind
  // "error: ", or the answer as JSON. A command that succeeds with nothing to say therefore reads
  // "null".
  std::string text_of(std::string_view name, const json::Value& args) {
    auto answer = shell_.call(name, args);
    if (!answer) return "no answer";
    if (!*answer) return "error: " + answer->error();
    return json::write(**answer);
  }
  // Writes the setting straight into the store, past the commands and the relay. This allows
  // records create_agent would not make, such as a deleted one, and leaves puts_ and the `changed`
  // events untouched.
  void put_record(std::string_view id, std::string_view json_text) {
    CoreLock state = lock_app_state(core());
    ASSERT_TRUE(core::store::put_setting(store(*state), "agent." + std::string(id), *json::parse(json_text)));
  }
  std::vector<core::agent::AgentRecord> records() {
    CoreLock state = lock_app_state(core());
    return core::agent::list_agent_records(store(*state)).value();
  }

  core::store::testing::TempDir dir_;
  std::unique_ptr<scripted::FakeRelay> relay_;
  std::atomic<int> puts_ = 0;
  std::atomic<bool> refuse_agents_ = false;
  // Declared last and so destroyed first: the harness goes before the relay its device is
  // connected to and before the directory holding the store.
  testing::ShellHarness shell_;
};

TEST_F(AgentRecordCommands, CreateWritesTheRecordAndAnswersItsRow) {
  const std::string answer = text_of("create_agent", object_of({{"name", "  Scout  "}}));
  const auto list = records();
  ASSERT_EQ(list.size(), 1u) << answer;
  const auto& record = list[0];
  EXPECT_EQ(record.name, "Scout");
  EXPECT_FALSE(record.deleted);
  EXPECT_FALSE(record.outside);
  EXPECT_EQ(record.per_minute, 1u);
  // The id is generated, so the expected row takes it from the stored record. This also proves
  // that the answer and the store name the same agent.
  EXPECT_EQ(answer, R"({"id":")" + record.id +
                        R"(","name":"Scout","private":false,"computers":[],"runnable":false,"perMinute":1,)"
                        R"("outside":false})");
  EXPECT_EQ(puts_.load(), 1);
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
}

TEST_F(AgentRecordCommands, NamesAreCountedInCharacters) {
  std::string forty;
  // Each "é" is one character but two bytes in UTF-8, so forty of them take 80 bytes. A limit
  // counted in bytes would refuse the name that is accepted below; 41 characters must fail.
  for (int i = 0; i < 40; ++i) forty += "é";
  EXPECT_EQ(text_of("create_agent", object_of({{"name", forty + "é"}})),
            "error: an agent's name is at most 40 characters");
  // The refusal must come before anything is written, otherwise a nameless or cut record would
  // remain.
  EXPECT_TRUE(records().empty());
  // Searching backwards from position 0 can only match at the start, so this asks whether the
  // answer begins with "{", which an error text does not.
  EXPECT_NE(text_of("create_agent", object_of({{"name", forty}})).rfind("{", 0), std::string::npos);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].name, forty);
}

TEST_F(AgentRecordCommands, RenameKeepsTheRestAndRefusesGoneAgents) {
  // The values differ from the defaults on purpose: perMinute is 7 where a new agent gets 1, so a
  // rename that rebuilt the record instead of changing its name would show.
  put_record(kKnown, R"({"name":"Old","created":5,"rooms":{},"perMinute":7,"orders":["be brief"]})");
  put_record("ba9876543210", R"({"deleted":true})");
  EXPECT_EQ(text_of("rename_agent", object_of({{"id", kKnown}, {"name", "New"}})), "null");
  auto list = records();
  // The deleted agent still counts, as its record stays in the list. The checks below rely on the
  // renamed one coming first.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "New");
  EXPECT_EQ(list[0].per_minute, 7u);
  EXPECT_EQ(list[0].orders, std::vector<std::string>{"be brief"});
  EXPECT_EQ(list[0].created, 5);
  EXPECT_EQ(text_of("rename_agent", object_of({{"id", "ba9876543210"}, {"name", "X"}})),
            "error: this agent was deleted");
  EXPECT_EQ(text_of("rename_agent", object_of({{"id", "aaaaaaaaaaaa"}, {"name", "X"}})),
            "error: no such agent");
}

// No record is stored for this id, yet the answer is the full default setup and not "no such
// agent": reading a setup does not require a record.
TEST_F(AgentRecordCommands, AgentSetupOfAnAgentNeverSetUpIsTheDefault) {
  EXPECT_EQ(text_of("agent_setup", object_of({{"id", kKnown}})),
            R"({"folders":[],"skills":[],"tools":[],"provider":"","model":"","limits":{"secs":300,"usd":0.5,)"
            R"("turns":30},"globalClaudeMd":false,"testPassed":null})");
}

// An agent that already holds its session here: saving signs nothing in,
// and a refused setAgents is reported while the setup stays saved.
TEST_F(AgentRecordCommands, ARefusedSetAgentsKeepsTheSavedSetup) {
  put_record(kKnown, R"({"name":"Scout","created":5})");
  {
    auto client = core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                                     dir_, "agent", std::string(32, 'a') + "/x")),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    // Only the entry in agent_clients matters; this client is never connected. The lock is a
    // temporary that ends with the statement, so the command below can take it.
    lock_app_state(core())->agent_clients.emplace(std::string(kKnown), std::move(*client));
  }
  refuse_agents_ = true;
  const std::string saved =
      text_of("set_agent_setup", object_of({{"id", kKnown}, {"setup", *json::parse(R"({"model":"opus"})")}}));
  EXPECT_NE(saved.find(R"("model":"opus")"), std::string::npos) << saved;
  // The saving answers the whole setup as a later read gives it, defaults filled in, although only
  // `model` was passed.
  EXPECT_EQ(text_of("agent_setup", object_of({{"id", kKnown}})), saved);
  // The agent stays listed as still to be announced after the refusal.
  EXPECT_EQ(lock_app_state(core())->agents_to_announce, std::set<std::string>{std::string(kKnown)});
  EXPECT_EQ(shell_.events.payloads("changed").size(), 1u);
  // Shows that setAgents really reached the relay, so the result above comes from a refusal and
  // not from a skipped request.
  const auto seen = relay_->seen().requests;
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(),
                          [](const std::string& r) { return r.find("setAgents") != std::string::npos; }));
}

TEST_F(AgentRecordCommands, AClientOutWithTheUpkeepStillHoldsTheSession) {
  put_record(kKnown, R"({"name":"Scout","created":5})");
  // The id is in the upkeep set while agent_clients is empty, the state in which the agent's
  // client is out. The command must take this as a session already held.
  lock_app_state(core())->agents_in_upkeep.insert(std::string(kKnown));
  const std::string saved =
      text_of("set_agent_setup", object_of({{"id", kKnown}, {"setup", json::Object{}}}));
  EXPECT_TRUE(saved.starts_with("{")) << saved;
  EXPECT_TRUE(lock_app_state(core())->agent_clients.empty()) << "no second session on one store";
  EXPECT_FALSE(std::filesystem::exists(shell_.state->profile() / "agents"));
}

// Bad input is answered before the lock: with a backup running, anything
// that reached the store would answer the backup's text instead.
TEST_F(AgentRecordCommands, BadInputIsRefusedBeforeTheLock) {
  put_record(kKnown, R"({"name":"Scout","created":5})");
  lock_app_state(core())->backup_running = true;
  json::Value long_limit = *json::parse(R"({"limits":{"secs":3601}})");
  // A row whose `want` is null has no fixed text to compare; the loop then checks only how the
  // error begins or what it leaves out.
  struct Row {
    const char* name;
    const char* command;
    json::Value args;
    const char* want;
  };
  const Row rows[] = {
      {"a tab in a new name", "create_agent", object_of({{"name", "a\tb"}}),
       "an agent's name cannot hold control characters"},
      {"an empty name", "create_agent", object_of({{"name", "   "}}), "an agent needs a name"},
      {"a tab in a renaming", "rename_agent", object_of({{"id", kKnown}, {"name", "a\tb"}}),
       "an agent's name cannot hold control characters"},
      {"a path as the id of a renaming", "rename_agent", object_of({{"id", "../x"}, {"name", "X"}}),
       "no such agent"},
      {"a path as the id of a setup read", "agent_setup", object_of({{"id", "../x"}}), "no such agent"},
      {"a path as the id of a setup", "set_agent_setup",
       object_of({{"id", "../x"}, {"setup", json::Object{}}}), "no such agent"},
      {"a limit past an hour", "set_agent_setup", object_of({{"id", kKnown}, {"setup", long_limit}}),
       "the time limit must be at most 3600 seconds (the relay's longest run)"},
      {"a path as the id of a Test", "test_agent", object_of({{"id", "../x"}}), "no such agent"},
      {"an unknown provider kind", "add_provider", object_of({{"kind", "openai"}}),
       "unknown provider kind openai"},
      {"an Ollama address without scheme", "add_provider",
       object_of({{"kind", "ollama"}, {"baseUrl", "host:1"}}),
       "the Ollama address host:1 must start with http:// or https://"},
      {"a blank Claude API key", "add_provider", object_of({{"kind", "claude_api"}, {"key", " "}}),
       "the Claude API needs a key"},
      {"a version-2 request line", "add_outside_agent",
       object_of({{"line", "nolvane-connector-request:2:" + std::string(64, 'a') + ":Owl:anthropic"}}),
       nullptr},
      {"a setup that does not read", "set_agent_setup",
       object_of({{"id", kKnown}, {"setup", *json::parse(R"({"folders":3})")}}), nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string got = text_of(row.command, row.args);
    if (row.want) {
      EXPECT_EQ(got, std::string("error: ") + row.want);
    } else if (std::string_view(row.command) == "add_outside_agent") {
      // It is enough that the line is refused for its own sake: a text that mentions the backup
      // would mean the command got as far as the store.
      EXPECT_TRUE(got.starts_with("error: ")) << got;
      EXPECT_EQ(got.find("backup"), std::string::npos) << got;
    } else {
      EXPECT_TRUE(got.starts_with("error: invalid args `setup` for command `set_agent_setup`: ")) << got;
    }
  }
  EXPECT_EQ(puts_.load(), 0);
  EXPECT_TRUE(shell_.events.payloads("changed").empty());
  EXPECT_FALSE(std::filesystem::exists(shell_.state->profile() / "agents"));
  lock_app_state(core())->backup_running = false;
  // The record put at the start is still the only one, so the refused create_agent rows added
  // none.
  EXPECT_EQ(records().size(), 1u);
}

}  // namespace
}  // namespace nolvane::app::agents
