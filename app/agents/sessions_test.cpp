/*
 * Tests the agent helpers in three ways: the path and file functions on a temporary folder, the
 * state queries and running marks on a state filled by hand, and setAgents through a connected
 * client against a scripted relay. In the SetAgents tests start() must come before send(), because
 * it makes the relay, connects the client and puts it into the state that send_set_agents borrows
 * it from.
 */
#include "app/agents/sessions.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "core/net/fixtures/scripted_relay.h"
#include "core/net/store_adapter.h"
#include "core/rooms/test_rooms.h"
#include "core/store/test_support.h"

namespace nolvane::app::agents {
namespace {

namespace fs = std::filesystem;
namespace scripted = core::net::scripted;
using core::store::testing::TempDir;

// Twelve lower-case hex digits, the form that is accepted as an agent id.
constexpr std::string_view kAgent = "0123456789ab";

TEST(AgentStorePath, OnlyAnAgentIdBecomesAPath) {
  const fs::path profile = "/profile";
  auto good = agent_store_path(profile, kAgent);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ(*good, fs::path("/profile/agents/0123456789ab.db"));
  struct Row {
    const char* name;
    std::string_view id;
  };
  // The lengths 11 and 13 lie on either side of the accepted 12. "01234/6789ab" has 12 characters,
  // so its length alone would let it through and the separator has to be noticed.
  const Row rows[] = {
      {"a way up", "../x"},
      {"empty", ""},
      {"upper case", "0123456789AB"},
      {"eleven", "0123456789a"},
      {"thirteen", "0123456789abc"},
      {"a separator", "01234/6789ab"},
      {"an absolute path", "/etc/passwd"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto path = agent_store_path(profile, row.id);
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error(), "no such agent");
  }
}

TEST(AgentStoreFiles, RemovesTheThreeAndCountsMissingAsRemoved) {
  TempDir dir;
  const fs::path store = dir.path() / "0123456789ab.db";
  const auto files = agent_store_files(store);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].filename(), "0123456789ab.db-wal");
  EXPECT_EQ(files[2].filename(), "0123456789ab.db-shm");
  // files[1] is never made, so the removal of the "-wal" file meets a missing file and must still
  // count as done.
  std::ofstream(files[0]) << "x";
  std::ofstream(files[2]) << "x";
  for (const fs::path& file : files) EXPECT_TRUE(remove_agent_file(file)) << file;
  for (const fs::path& file : files) EXPECT_FALSE(fs::exists(file)) << file;
  // A folder that is not empty cannot be removed as a file.
  fs::create_directories(store / "inner");
  auto refused = remove_agent_file(store);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(store.string() + " could not be removed: ")) << refused.error();
}

TEST(AgentSessions, ClientsOutOfTheMapStillCount) {
  CoreState state;
  // "aaaaaaaaaaaa" stands in both sets and must come out once, in sorted order. agent_clients
  // stays empty, so the two sets alone have to make an agent count.
  state.agents_in_upkeep = {"bbbbbbbbbbbb", "aaaaaaaaaaaa"};
  state.agents_in_use = {"aaaaaaaaaaaa", "cccccccccccc"};
  EXPECT_EQ(agents_run_here(state),
            (std::vector<std::string>{"aaaaaaaaaaaa", "bbbbbbbbbbbb", "cccccccccccc"}));
  EXPECT_TRUE(holds_agent_session(state, "bbbbbbbbbbbb"));
  EXPECT_TRUE(holds_agent_session(state, "cccccccccccc"));
  EXPECT_FALSE(holds_agent_session(state, "dddddddddddd"));
  EXPECT_TRUE(agents_run_here(CoreState{}).empty());
}

TEST(AgentSessions, FingerprintMatchIsExact) {
  core::agent::AgentSetup setup;
  const std::string print = core::agent::agent_setup_fingerprint(setup);
  EXPECT_TRUE(setup_matches_fingerprint(setup, print));
  // The longer text begins with the right fingerprint, so a comparison of the start alone would
  // wrongly pass.
  EXPECT_FALSE(setup_matches_fingerprint(setup, print + " "));
  setup.model = "opus";
  EXPECT_FALSE(setup_matches_fingerprint(setup, print));
}

TEST(RunningMarks, OneMarkPerAgentAcrossThreads) {
  SharedCore core;
  // Counts the threads that got the mark. Looking and marking happen under one hold of the lock,
  // so exactly one of the eight can win; with two separate holds, several could find the agent
  // free.
  std::atomic<int> won = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (mark_agent_running(core, kAgent)) ++won;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_TRUE(mark_agent_running(core, "ba9876543210"));
  unmark_agent_running(core, kAgent);
  unmark_agent_running(core, kAgent);  // not marked: no failure
  EXPECT_EQ(lock_app_state(core)->running_agents, std::set<std::string>{"ba9876543210"});
  // The agent can be marked again once it was unmarked, even after the needless second unmark.
  EXPECT_TRUE(mark_agent_running(core, kAgent));
}

// setAgents against a relay scripted per answer.
class SetAgents : public ::testing::Test {
 protected:
  // `answer_tail` is the rest of the reply object without its braces: "ok":{} for request 7 gives
  // {"t":"re","id":7,"ok":{}}. The id is copied from the request, so that the client can match the
  // reply to it.
  void start(std::string answer_tail) {
    scripted::FakeRelay::Script script;
    script.on_request = [this, answer_tail](const json::Value& request) -> std::vector<scripted::Reply> {
      // Other requests get no reply from this script.
      if (*request.find("t")->if_string() != "setAgents") return {};
      const std::uint64_t id = *request.find("id")->if_unsigned();
      return {scripted::text(R"({"t":"re","id":)" + std::to_string(id) + "," + answer_tail + "}")};
    };
    relay_ = std::make_unique<scripted::FakeRelay>(std::move(script));
    // The counter gives each call a store name of its own, device1 and then device2, so a test
    // that starts twice does not open the first store again.
    core::store::Store store = core::rooms::testing::open_store(dir_, "device" + std::to_string(++stores_),
                                                                std::string(32, 'a') + "/desk");
    core::net::ClientOptions options;
    // A short wait, so that a reply that never comes fails the test soon.
    options.limits.answer = std::chrono::milliseconds(300);
    auto client = core::net::RelayClient::create(core::net::client_store_of(std::move(store)),
                                                 relay_->address(), options);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->connect());
    state_.device.emplace(std::move(*client));
    state_.connection_up = true;
  }

  // Takes the state lock because send_set_agents must be called with it held; that function lets
  // it go while the relay answers.
  expected<void, std::string> send() {
    CoreLock lock = lock_app_state(core_);
    return send_set_agents(lock);
  }

  TempDir dir_;
  std::unique_ptr<scripted::FakeRelay> relay_;
  SharedCore core_;
  // Refers into core_, which therefore has to be declared first. The tests fill it without the
  // lock, before send() is called.
  CoreState& state_ = core_.state;
  int stores_ = 0;
};

TEST_F(SetAgents, SendsTheSortedIdsOnce) {
  start(R"("ok":{})");
  state_.agents_in_upkeep = {"bbbbbbbbbbbb"};
  state_.agents_in_use = {"aaaaaaaaaaaa", "bbbbbbbbbbbb"};
  ASSERT_TRUE(send());
  const auto requests = relay_->seen().requests;
  // Only the last request is looked at, since any made while connecting come before it.
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().find(R"("agents":["aaaaaaaaaaaa","bbbbbbbbbbbb"])"), std::string::npos)
      << requests.back();
}

TEST_F(SetAgents, RefusalsGiveTheRelaysText) {
  struct Row {
    const char* name;
    const char* answer;
    const char* want;
  };
  const Row rows[] = {
      {"err and refused", R"("err":"too many agents","refused":"limit")", "too many agents"},
      {"only refused", R"("refused":"limit")", "limit"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Drops the client of the row before, while the relay it is connected to still exists; start()
    // then replaces that relay.
    state_ = CoreState{};
    start(row.answer);
    auto sent = send();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), row.want);
  }
}

TEST(SetAgentsClosed, AClosedStoreIsNotSent) {
  SharedCore core;
  CoreLock lock = lock_app_state(core);
  // The state holds no device client here, so there is nothing to lend. The call must come back
  // with some text, whose wording is left open.
  auto sent = send_set_agents(lock);
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().empty());
}

}  // namespace
}  // namespace nolvane::app::agents
