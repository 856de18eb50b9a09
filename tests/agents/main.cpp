// Agents on this computer end to end: computers of one person as the program
// runs them, their keys in a real GNOME Keyring on a private session bus
// (run.sh starts both), a real nolvane-relay behind a proxy that can refuse
// or cut its answers, the Claude Code stand-in first on PATH and a loopback
// stand-in of the Claude API. Run any other way, it fails rather than pass
// against the desktop's own keyring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent-run/test_support.h"
#include "app/agents/removal.h"
#include "app/agents/upkeep.h"
#include "app/commands/model_lists.h"
#include "app/commands/test_command.h"
#include "app/settings_file.h"
#include "app/store_key.h"
#include "app/support/guards.h"
#include "app/test_support.h"
#include "app/testing/canned_http.h"
#include "app/testing/scoped_env.h"
#include "app/testing/shell_harness.h"
#include "base/clock.h"
#include "base/encoding.h"
#include "core/agent/records.h"
#include "core/net/store_adapter.h"
#include "core/ops/settings_ops.h"
#include "core/records/ids.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/store/messages.h"
#include "core/store/settings.h"
#include "core/store/test_support.h"
#include "core/sync/deliver.h"
#include "platform/linux/secret_service.h"
#include "tests/keyring/locking.h"
#include "tests/relay_driver.h"
#include "tests/rewrite_proxy.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace std::chrono_literals;
using app::testing::object_of;
namespace fs = std::filesystem;

// The driver's stores are opened with this key.
const Bytes kDriverStoreKey(32, 0x42);

// Reads the file byte for byte. A file that cannot be opened gives an empty string instead of an
// exception, so a comparison with expected text fails in the test that made it.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Waits up to 60 s for `done`, looking every 20 ms.
template <typename Done>
bool eventually(const Done& done) {
  // The clock is looked at between calls of `done`, not during them, so `done` runs at least once
  // and a slow one can pass the limit: a condition that itself waits 60 s for a command may end
  // the whole wait well after 60 s.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// One computer of the program over a member's store, its keys in the
// session's keyring.
struct AgentComputer {
  // Null until open_as_app fills it, which lets a fixture hold computers as plain members and
  // assign them in SetUp. The other methods dereference it without a check, so they need an opened
  // computer.
  std::unique_ptr<app::testing::ShellHarness> shell;

  app::SharedCore& core() { return *shell->state->core(); }
  // The answer's JSON text, or "error: …".
  std::string call(std::string_view name, const json::Value& args = json::Object{}) {
    // Two layers are unwrapped here: the outer optional is empty when the command did not answer
    // in time, and the inner result holds either the answer or the command's error. Tests can thus
    // compare a single string for all three outcomes.
    auto result = shell->call(name, args, 60s);
    if (!result) return "no answer";
    return *result ? (*result)->text() : "error: " + result->error();
  }
  // For commands expected to succeed. An error text or "no answer" adds a non-fatal failure and
  // returns a default value, so the caller goes on; whoever looks up a field in the result must
  // allow for its absence, as create_agent does.
  json::Value answer(std::string_view name, const json::Value& args = json::Object{}) {
    const std::string text = call(name, args);
    auto parsed = json::parse(text);
    if (!parsed || text.starts_with("error")) {
      ADD_FAILURE() << name << ": " << text;
      return json::Value();
    }
    return std::move(*parsed);
  }
  // Dispatches without waiting.
  std::future<app::CommandResult> start(std::string_view name, const json::Value& args) {
    // The callback can run after this function has returned, so it shares ownership of the
    // promise. A promise on the stack would be gone by the time the answer is set.
    auto promise = std::make_shared<std::promise<app::CommandResult>>();
    auto answer = promise->get_future();
    app::dispatch(*shell->handle, name, args,
                  [promise](app::CommandResult result) { promise->set_value(std::move(result)); });
    return answer;
  }
  // `setup` must be valid JSON, since the parsed result is dereferenced directly. Callers look for
  // "error" in the returned text to tell a refused setup from a saved one.
  std::string save_setup(std::string_view agent, const std::string& setup) {
    return call("set_agent_setup", object_of({{"id", agent}, {"setup", *json::parse(setup)}}));
  }
  // Returns the new agent's id, or an empty string when the command failed or its answer had no
  // id.
  std::string create_agent(std::string_view name) {
    const json::Value made = answer("create_agent", object_of({{"name", name}}));
    const json::Value* id = made.find("id");
    return id && id->if_string() ? *id->if_string() : std::string();
  }
};

// The member's store moves into a profile of its own as "store.db" and is
// opened there as at start-up, with the store key in the keyring; the
// member keeps no client.
AgentComputer open_as_app(Member& m, const fs::path& profile, const std::string& server,
                          const app::AppStateOptions& options = {}) {
  // The path is copied out first because the store goes away with the client. The client is then
  // dropped before the files move, so no connection of the member is open on them during the
  // renames.
  const fs::path from = m.store().path();
  m.client.reset();
  fs::create_directories(profile);
  // In SQLite's write-ahead mode, "-wal" can hold committed changes that are not yet in the main
  // file, so it has to move along under the matching name: "store.db" goes with "store.db-wal".
  // Files that do not exist are skipped.
  for (const char* end : {"", "-wal", "-shm"}) {
    const fs::path file = from.string() + end;
    if (fs::exists(file)) fs::rename(file, (profile / "store.db").string() + end);
  }
  // The server is written into the profile before the shell is built on it, so the shell starts
  // with this relay's address, or the proxy's, already in its settings.
  if (!app::set_server_setting(profile, server)) throw std::runtime_error("app.json");
  AgentComputer c;
  c.shell = std::make_unique<app::testing::ShellHarness>(profile, options, platform::secret_service());
  // A store that does not open leaves the shell running without a device and with a reason in its
  // state. Throwing here stops the test with that reason rather than at some later command.
  if (!c.core().state.device) throw std::runtime_error("the store: " + *c.core().state.store_closed_reason);
  return c;
}

// "private" for a keyring of the tests' own, "locked" for one the test locks.
void use_session_keyring(std::string_view want = "private") {
  // This check comes before anything is written, so a run outside run.sh ends without touching the
  // user's keyring. ASSERT leaves just this function, which is why callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE. The value must match exactly: a run marked "locked" fails the tests
  // that want "private".
  const char* stage = std::getenv("NOLVANE_AGENTS_KEYRING");
  ASSERT_TRUE(stage != nullptr && std::string_view(stage) == want)
      << "run through tests/agents/run.sh, which starts a keyring of its own";
  // open_as_app later opens stores the driver made, so the keyring must hold the driver's key by
  // then. All computers of a test share this one keyring, which works because their stores have
  // the same key.
  ASSERT_TRUE(app::save_store_key(platform::secret_service(), crypto::SecretBytes(kDriverStoreKey)));
}

// The operation name of a relay message. A missing or non-string "t" gives an empty string, which
// equals none of the operations the rules compare with, so such a message passes them untouched.
std::string op_of(const json::Value& request) {
  const json::Value* op = request.find("t");
  return op && op->if_string() ? *op->if_string() : std::string();
}

// A1 and A2, two computers of Ann, speak to the relay through the proxy.
// Holds the relay's answers to "read" at the proxy until released.
class HeldReads {
 public:
  // The rule is called with the relay's answer in hand, so the relay has already served the read
  // when it is held. Blocking inside the rule is what delays the answer, and returning nullopt
  // afterwards lets it through unchanged.
  explicit HeldReads(RewriteProxy& proxy) : proxy_(proxy) {
    proxy_.set_rule([this](const json::Value& request, const json::Value&) -> std::optional<std::string> {
      if (op_of(request) != "read") return std::nullopt;
      std::unique_lock lock(mutex_);
      held_ = true;
      changed_.notify_all();
      // Waiting gives up the mutex, so wait_held and release can take it meanwhile. Once released_
      // is set the predicate is true at once, and later reads pass without a stop.
      changed_.wait(lock, [&] { return released_; });
      return std::nullopt;
    });
  }
  // The release comes first so that a rule still blocked on changed_ can return. The rule captures
  // `this`, so it has to be off the proxy before the mutex and the condition variable are
  // destroyed.
  ~HeldReads() {
    release();
    proxy_.set_rule(nullptr);
  }
  // The installed rule points at this very object; a copy would have flags of its own that the
  // rule does not look at.
  HeldReads(const HeldReads&) = delete;
  HeldReads& operator=(const HeldReads&) = delete;

  // Returns true as soon as one read is being held, or has been held before, since held_ is not
  // reset. After 60 s without a read it returns false, so a test fails instead of hanging.
  bool wait_held() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return held_; });
  }
  // Both the held rule and wait_held wait on changed_, so all waiters are woken and each checks
  // its own flag. Calling this again has no further effect, which lets a test, Joined and the
  // destructor all do it.
  void release() {
    std::lock_guard guard(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  RewriteProxy& proxy_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both flags go from false to true once and stay there, so one HeldReads can hold up reads for
  // one stretch; a second stretch needs a new object.
  bool held_ = false;
  bool released_ = false;
};

// Joins a thread held up by HeldReads however the test ends.
struct Joined {
  HeldReads& reads;
  std::thread& thread;
  // Releasing before joining matters: the thread may be stuck behind the held read, and a join
  // would then wait for good. An object of this type must be declared after both the HeldReads and
  // the thread, so that it is destroyed first; destroying a std::thread that is still joinable
  // ends the program. If the test has already joined, joinable() is false and nothing is left to
  // do.
  ~Joined() {
    reads.release();
    if (thread.joinable()) thread.join();
  }
};

// Two computers of one person, each a shell over its own profile, talk to one relay through one
// proxy. The proxy's rules and its list of requests therefore cover both computers and their
// agents, and a test has to filter by identity when it wants one agent's traffic.
class AgentsLive : public ::testing::Test {
 protected:
  // Each step needs the one before it: the keyring check runs before any process is started, the
  // proxy needs the relay's port, and the devices need the proxy's address.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_session_keyring());
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    Member a1 =
        new_person_device(proxy_->address(), dir_.path(), "a1", "ann@example.com", "ann.042", "desk-a1b2c3");
    // A2 is made from A1 while A1 still has its client. open_as_app takes the client away, so both
    // members have to exist before either is opened as an app.
    Member a2 = new_device(proxy_->address(), dir_.path(), "a2", a1, "laptop-d4e5f6");
    a1_ = open_as_app(a1, dir_.path() / "app-a1", proxy_->address());
    a2_ = open_as_app(a2, dir_.path() / "app-a2", proxy_->address());
    fs::create_directories(records());
    path_.emplace("PATH", NOLVANE_STANDIN_BIN);
    records_env_.emplace("XDG_NOLVANE_STANDIN", records().c_str());
  }
  // These options belong to the process, not to the fixture. Resetting them here also covers a
  // test that stopped at an ASSERT, so the next test does not ask for models at an address that is
  // gone.
  void TearDown() override { app::agents::set_model_list_options_for_tests({}); }

  fs::path records() const { return dir_.path() / "records"; }
  // The agent's signature key in the agent's own store on A1.
  std::string signed_in_key(std::string_view agent) {
    app::CoreLock lock = app::lock_app_state(a1_.core());
    // The answer is "identity key" with the key in hex, the same form published() returns, so the
    // two can be compared as strings. An agent without a held client gives "not signed in" instead
    // of throwing.
    auto held = lock->agent_clients.find(std::string(agent));
    if (held == lock->agent_clients.end()) return "not signed in";
    auto own = core::store::own_identity(*core::net::store_of(held->second, "the test").value()).value();
    return own ? own->identity + " " + hex_encode(own->signature_key) : "no identity";
  }
  // Identity and key of every "publishDevice" of the agent, in order.
  std::vector<std::string> published(std::string_view agent) {
    std::vector<std::string> out;
    for (const json::Value& request : proxy_->requests_of("publishDevice")) {
      const std::string identity = *request.find("identity")->if_string();
      // The slash before and the dot after make the whole id match, not just a part of a longer
      // one. The filter is needed because the proxy also sees publications that are not this
      // agent's.
      if (identity.find("/agent." + std::string(agent) + ".") == std::string::npos) continue;
      out.push_back(identity + " " + *request.find("signatureKey")->if_string());
    }
    return out;
  }

  // Members are destroyed from the last to the first: the computers close before the proxy, the
  // proxy before the relay, and the folder with all their files goes last. Keep this order when
  // adding members.
  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::live::RelayProcess> relay_;
  std::string server_;
  std::unique_ptr<RewriteProxy> proxy_;
  AgentComputer a1_, a2_;
  std::optional<app::testing::ScopedEnv> path_, records_env_;
};

TEST_F(AgentsLive, AnAgentMadeOnOneComputerIsListedOnTheOtherAfterASync) {
  const std::string id = a1_.create_agent("Scout");
  ASSERT_FALSE(id.empty());
  std::string rows;
  // `rows` lives outside the lambda so that a failure shows the last list seen. A sync that fails
  // counts as "not yet" and is tried again on the next look.
  EXPECT_TRUE(eventually([&] {
    if (a2_.call("sync") != "null") return false;
    rows = a2_.call("agents");
    return rows.find(id) != std::string::npos;
  })) << rows;
  // The agent was only created, with no setup saved, so it has no computers and cannot run. The
  // expected text stops before the closing brace, which leaves room for further fields in the row.
  EXPECT_NE(
      rows.find(R"({"id":")" + id + R"(","name":"Scout","private":false,"computers":[],"runnable":false)"),
      std::string::npos)
      << rows;
}

TEST_F(AgentsLive, AFirstSetupSignsInWithFivePackagesAndARefusedPackageIsPublishedAgain) {
  const std::string first = a1_.create_agent("Scout");
  const std::string second = a1_.create_agent("Owl");
  ASSERT_EQ(a1_.save_setup(first, R"({"model":"sonnet"})").find("error"), std::string::npos);
  {
    // The block ends the lock before the next command is called, since commands work on the same
    // state. The client reference is good only while the lock is held, because others may move the
    // client out of the map.
    app::CoreLock lock = app::lock_app_state(a1_.core());
    core::net::RelayClient& client = lock->agent_clients.at(first);
    const std::string identity =
        core::store::own_identity(*core::net::store_of(client, "the test").value()).value()->identity;
    // The stock is asked of the relay rather than read locally, so it proves that the packages
    // arrived: five single-use ones plus the last-resort one.
    const json::Value stock = ok_of(client, "keyPackages", object_of({{"identity", identity}}));
    EXPECT_EQ(stock.find("singleUse")->if_unsigned(), 5u) << json::write(stock);
    EXPECT_EQ(stock.find("lastResort")->if_bool(), true) << json::write(stock);
  }

  // The relay refuses the second package of the next sign-in, once.
  std::mutex mutex;
  // Counts packages from the moment the rule is set. In the failing sign-in, package 1 passes and
  // package 2 is refused, which ends the attempt; the next attempt starts at 3 and meets no
  // refusal. The mutex guards the count because the rule is not run by the test's own thread.
  int packages = 0;
  proxy_->set_rule([&](const json::Value& request, const json::Value& answer) -> std::optional<std::string> {
    if (op_of(request) != "publishKeyPackage") return std::nullopt;
    std::lock_guard guard(mutex);
    if (++packages != 2) return std::nullopt;
    return refusal_of(answer, "the key package store is full");
  });
  const std::string failed = a1_.save_setup(second, R"({"model":"sonnet"})");
  EXPECT_EQ(failed,
            "error: this agent's key packages could not be published: the server refused: the key package "
            "store is full");
  // The failed attempt leaves no client behind, although its identity was already published once.
  // That one publication is what the second attempt must match.
  EXPECT_EQ(signed_in_key(second), "not signed in");
  const std::vector<std::string> made = published(second);
  ASSERT_EQ(made.size(), 1u);

  const std::string again = a1_.save_setup(second, R"({"model":"sonnet"})");
  ASSERT_EQ(again.find("error"), std::string::npos) << again;
  EXPECT_EQ(signed_in_key(second), made[0]) << "the same identity and key as the first try";
  // Whether the second attempt publishes the device again is left open; if it does, identity and
  // key must be those of the first, as a new key under the same identity would show up here.
  for (const std::string& publication : published(second)) EXPECT_EQ(publication, made[0]);
  const std::vector<json::Value> told = proxy_->requests_of("setAgents");
  ASSERT_FALSE(told.empty());
  // The last "setAgents" must name both agents, sorted by id. The ids are not known beforehand, so
  // min and max put them in order, whichever of the two was created first.
  EXPECT_EQ(json::write(*told.back().find("agents")),
            json::write(json::Value(
                json::Array{json::Value(std::min(first, second)), json::Value(std::max(first, second))})));
}

TEST_F(AgentsLive, AnAgentDeletedOnTheOtherComputerLosesItsFilesHereOnly) {
  const std::string id = a1_.create_agent("Scout");
  ASSERT_EQ(a1_.save_setup(id, R"({"model":"sonnet"})").find("error"), std::string::npos);
  const fs::path agents = a1_.shell->state->profile() / "agents";
  // Without this check the later test for the missing file could pass on a store that had never
  // been created.
  ASSERT_TRUE(fs::exists(agents / (id + ".db")));
  // Files of this computer that are no agent's store, and a store whose
  // agent has no record at all.
  std::ofstream(agents / "notes.db") << "notes";
  // Twelve hex digits can pass for an agent's id, unlike "notes", so what has to keep this file is
  // the lack of a record and not the form of its name.
  const std::string stray = "0a0a0a0a0a0a";
  std::ofstream(agents / (stray + ".db")) << "x";
  {
    app::CoreLock lock = app::lock_app_state(a2_.core());
    // The mark is written straight into the synced settings over A2's link instead of through the
    // delete command. What A1 loses afterwards therefore follows from reading the mark alone.
    ASSERT_TRUE(app::commands::connect_this_device(*lock));
    auto marked = core::net::put_setting(*lock->device, "agent." + id, *json::parse(R"({"deleted":true})"));
    ASSERT_TRUE(marked) << marked.error().to_string();
  }
  // One round of what A1 does: the sync fetches the mark, then forget_removed_agents acts on it.
  // The state is locked after the sync has answered, because the sync is a command that needs that
  // state itself. A mark that has not arrived yet just means another round.
  const auto removed_here = [&] {
    if (a1_.call("sync") != "null") return false;
    app::CoreLock lock = app::lock_app_state(a1_.core());
    const auto failed = app::agents::forget_removed_agents(*lock, a1_.shell->state->profile());
    EXPECT_EQ(failed, std::nullopt);
    return !fs::exists(agents / (id + ".db"));
  };
  ASSERT_TRUE(eventually(removed_here)) << "A1 kept the deleted agent's store";
  for (const char* tail : {"-wal", "-shm"}) EXPECT_FALSE(fs::exists(agents / (id + ".db" + tail))) << tail;
  EXPECT_TRUE(fs::exists(agents / "notes.db"));
  EXPECT_TRUE(fs::exists(agents / (stray + ".db"))) << "an absent record deletes nothing";
  app::CoreLock lock = app::lock_app_state(a1_.core());
  EXPECT_FALSE(lock->agent_clients.contains(id));
  EXPECT_FALSE(lock->agents_with_session.contains(id));
}

// The Claude API provider's key lives in the keyring only; the Test hands
// it to the run and passes only the setup it tested.
TEST_F(AgentsLive, TheTestRunsWithTheKeyringsKeyAndPassesOnlyTheTestedSetup) {
  // The key is given with blanks around it, as a paste may leave them; the keyring must hold
  // "sk-live-0123" without them.
  const json::Value provider =
      a1_.answer("add_provider", object_of({{"kind", "claude_api"}, {"key", "  sk-live-0123  "}}));
  ASSERT_NE(provider.find("id"), nullptr);
  const std::string provider_id = *provider.find("id")->if_string();
  auto kept = platform::secret_service().get("provider-" + provider_id);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>((*kept)->data()), (*kept)->size()), "sk-live-0123");
  {
    app::CoreLock lock = app::lock_app_state(a1_.core());
    core::store::Store& store = *core::net::store_of(*lock->device, "the test").value();
    // Finding the provider's id in this row shows that the table and the LIKE search are the right
    // ones. Without that, the zero counts for the key below could simply come from looking in the
    // wrong place.
    EXPECT_EQ(core::store::testing::count(store.connection(),
                                          "SELECT count(*) FROM local_settings WHERE name = "
                                          "'providers' AND value LIKE '%' || ?1 || '%'",
                                          {provider_id}),
              1);
    for (const char* table : {"local_settings", "settings"}) {
      EXPECT_EQ(core::store::testing::count(store.connection(), std::string("SELECT count(*) FROM ") + table +
                                                                    " WHERE value LIKE '%sk-live%'"),
                0)
          << table;
    }
  }
  EXPECT_EQ(text_of(a1_.shell->state->profile() / "app.json").find("sk-live"), std::string::npos);

  app::testing::CannedHttp claude_api(
      app::testing::http_answer(200, "OK", R"({"data":[{"id":"claude-a"},{"id":"claude-b"}]})"));
  // Only the address of the Claude API is replaced, so the model list is fetched from the canned
  // server on this computer and its request can be inspected.
  app::agents::set_model_list_options_for_tests({.claude_api = claude_api.address()});
  EXPECT_EQ(a1_.call("models", object_of({{"id", provider_id}})), R"(["claude-a","claude-b"])");
  // Matching up to the line end makes sure that the header carries the trimmed key and nothing
  // after it.
  EXPECT_NE(claude_api.heads().find("x-api-key: sk-live-0123\r\n"), std::string::npos) << claude_api.heads();

  const std::string agent = a1_.create_agent("Scout");
  const fs::path notes = dir_.path() / "notes";
  fs::create_directories(notes);
  const std::string tested = R"({"provider":")" + provider_id +
                             R"(","model":"standin:script","folders":[{"path":")" + notes.string() +
                             R"("}]})";
  // Differs from `tested` in nothing but the limit, so a refusal in the second row shows that a
  // change outside provider, model and folders also counts as a new setup.
  const std::string other = R"({"provider":")" + provider_id +
                            R"(","model":"standin:script","limits":{"secs":60},"folders":[{"path":")" +
                            notes.string() + R"("}]})";
  // Worked out with the program's own parser and fingerprint function, so it can be compared
  // directly with the "testPassed" value kept for the setup.
  const std::string print =
      core::agent::agent_setup_fingerprint(core::agent::parse_agent_setup(*json::parse(tested)).value());
  // The stand-in waits, once started, until the test lets it answer.
  std::ofstream(records() / "script.json")
      << R"({"steps":[{"touch":"started"},{"wait_file":"go"},{"line":)"
      << json::quote(R"({"type":"result","is_error":false,"result":"I read the notes"})") << "}]}";

  struct Row {
    const char* name;
    std::string saved_meanwhile;
    std::string want;
    // What "testPassed" must hold after the run: the fingerprint of the tested setup, or null when
    // another setup was saved while the run was going on.
    json::Value mark;
  };
  const Row rows[] = {
      {"the tested setup saved again", tested, R"("answer":"I read the notes")", json::Value(print)},
      {"another limit saved", other, R"("error":"the setup changed during the Test; test again")",
       json::Value()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(a1_.save_setup(agent, tested).find("error"), std::string::npos);
    for (const char* file : {"started", "go"}) fs::remove(records() / file);
    for (const auto& entry : fs::directory_iterator(records())) {
      if (entry.path().filename().string().starts_with("record-")) fs::remove(entry.path());
    }
    // Started without waiting, because the steps below have to happen while the run is held
    // between "started" and "go".
    auto test = a1_.start("test_agent", object_of({{"id", agent}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(records() / "started"); })) << "the run did not start";
    // The second Test is turned away at once instead of queueing behind the first, and the first
    // run goes on undisturbed.
    EXPECT_EQ(a1_.call("test_agent", object_of({{"id", agent}})),
              "error: this agent is already running; try again in a moment");
    EXPECT_EQ(a1_.save_setup(agent, row.saved_meanwhile).find("error"), std::string::npos);
    // The file's existence is the signal; its content does not matter. It is created after the
    // save, so the run cannot finish before the setup has changed.
    std::ofstream(records() / "go").flush();
    ASSERT_EQ(test.wait_for(60s), std::future_status::ready);
    app::CommandResult result = test.get();
    ASSERT_TRUE(result) << result.error();
    // In both rows the command itself succeeds. A setup changed meanwhile is reported as an
    // "error" field inside the answer, not as the command's error.
    EXPECT_NE((*result).text().find(row.want), std::string::npos) << (*result).text();
    const json::Value setup = a1_.answer("agent_setup", object_of({{"id", agent}}));
    EXPECT_EQ(json::write(*setup.find("testPassed")), json::write(row.mark));
  }
  const json::Value record = agent_run::testing::standin_record(records());
  EXPECT_EQ(*record.find("prompt")->if_string(), app::agents::kFolderPrompt);
  EXPECT_EQ(*record.find("env")->find("ANTHROPIC_API_KEY")->if_string(), "sk-live-0123");
}

// Ann's agent on two laptops and a phone sits in A1's room.
class AgentRoomsLive : public ::testing::Test {
 protected:
  // The first laptop's agent, handed to a shell's state as a signed-in session.
  void hand_over_laptop(app::SharedCore& core) {
    // Moves the client out of laptop_, so anything that needs laptop_.client, such as publishing
    // key packages, has to come before this call.
    app::CoreLock lock = app::lock_app_state(core);
    lock->agent_clients.emplace(std::string(kAgent), std::move(*laptop_.client));
    lock->agents_with_session.insert(std::string(kAgent));
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(use_session_keyring());
    // The test's clock starts at the present and then moves only when a test advances it. Waits
    // and sweeps can so be stepped through exactly, without sleeping.
    clock_.set_ms(*read_clock_ms());
    ASSERT_NO_FATAL_FAILURE(start_relay(relay_, server_));
    proxy_ = std::make_unique<RewriteProxy>(relay_->port());
    // A1 is connected to the relay directly and not through the proxy. Rules therefore do not
    // disturb A1, and the requests the proxy lists are those of the first laptop's agent.
    a1_ = new_person_device(server_, dir_.path(), "a1", "ann@example.com", "ann.042", "desk-a1b2c3");
    // The first laptop's agent speaks through the proxy on the test's clock.
    laptop_ =
        new_agent(proxy_->address(), dir_.path(), "g1", a1_, kAgent, "laptop-0a0bff", {.clock = &clock_});
    Member other = new_agent(server_, dir_.path(), "g2", a1_, kAgent, "laptop-1b2c3d");
    Member phone = new_agent(server_, dir_.path(), "g3", a1_, kAgent, "phone-a7b8c9");
    roles_.owner = a1_.person_id();
    open_room(a1_, kRoom, roles_);
    int change = 0;
    // Adding a member uses up a key package, so each agent publishes one first. The laptop joins
    // first, and the two later adds reach it as notices for this room.
    for (Member* agent : {&laptop_, &other, &phone}) {
      publish_key_packages(*agent, 1);
      add_to_room(a1_, *agent, kRoom, "add-" + std::to_string(++change), roles_);
    }
    put_synced_setting(a1_, "agent." + std::string(kAgent), *json::parse(R"({"name":"Scout","created":1})"));
  }

  // Declared first so that it outlives laptop_, whose client keeps a pointer to it.
  ManualClock clock_;
  core::store::testing::TempDir dir_;
  std::unique_ptr<core::net::live::RelayProcess> relay_;
  std::string server_;
  std::unique_ptr<RewriteProxy> proxy_;
  core::store::RoomRoles roles_;
  Member a1_, laptop_;
};

TEST_F(AgentRoomsLive, ComputersWithTheSameLabelAreShownWhole) {
  AgentComputer a1 = open_as_app(a1_, dir_.path() / "app-a1", server_);
  const json::Value rows = a1.answer("agents");
  ASSERT_TRUE(rows.if_array() && rows.if_array()->size() == 1u) << json::write(rows);
  // The part after the dash is dropped when the rest is unique: "phone-a7b8c9" becomes "phone".
  // Both laptops would become "laptop", so they keep their full names.
  EXPECT_EQ(json::write(*rows.if_array()->front().find("computers")),
            R"(["laptop-0a0bff","laptop-1b2c3d","phone"])");
}

TEST_F(AgentRoomsLive, TheUpkeepComesBackAfterARelayRestartAndTellsEachFailureOnce) {
  app::testing::ReportedErrors reported;
  app::testing::ShellHarness shell(dir_.path() / "app", app::AppStateOptions{.clock = &clock_});
  app::SharedCore& core = *shell.state->core();
  const std::string id(kAgent);
  hand_over_laptop(core);
  // Failed sign-ins in a row; an agent without a backoff entry counts as 0, the same as after a
  // successful connection.
  const auto failures = [&] {
    app::CoreLock lock = app::lock_app_state(core);
    auto backoff = lock->agent_backoff.find(id);
    return backoff == lock->agent_backoff.end() ? 0u : backoff->second.failures;
  };
  const auto upkeep = [&] { app::agents::upkeep_agent_sessions(*shell.handle); };
  const auto move = [&](int ms) { clock_.advance(std::chrono::milliseconds(ms)); };

  relay_->kill_hard();
  // The client learns of the dead link only by draining what came in. Without this wait the first
  // upkeep could still take the link for a live one, and no failure would be counted.
  ASSERT_TRUE(eventually([&] {
    app::CoreLock lock = app::lock_app_state(core);
    core::net::RelayClient& client = lock->agent_clients.at(id);
    client.drain_incoming();
    return client.needs_reconnect();
  })) << "the agent's connection did not end with the relay";
  upkeep();
  ASSERT_EQ(failures(), 1u);
  // Each wait is 2^(n-1) s and at most 250 ms more.
  for (const auto& [before, due, after] : {std::tuple{900, 350, 2u}, std::tuple{1900, 350, 3u}}) {
    SCOPED_TRACE(after);
    // After the first failure the wait is 1000 to 1250 ms: at 900 it is still too early, and at
    // 900 + 350 = 1250 it is over whatever the extra part was. After the second it is 2000 to 2250
    // ms, tested at 1900 and 2250.
    move(before);
    upkeep();
    EXPECT_EQ(failures(), after - 1) << "tried before the wait was over";
    move(due);
    upkeep();
    EXPECT_EQ(failures(), after);
  }
  // Three attempts have failed by now, but the user was told once.
  ASSERT_EQ(reported.texts().size(), 1u);
  EXPECT_TRUE(reported.texts()[0].starts_with("an agent could not sign in: ")) << reported.texts()[0];

  // Back after the third wait, but every read of the room breaks the link.
  ASSERT_TRUE(relay_->restart());
  proxy_->set_rule([](const json::Value& request, const json::Value&) -> std::optional<std::string> {
    if (op_of(request) == "read") return std::string();
    return std::nullopt;
  });
  // The third wait is 4000 to 4250 ms. At 3900 nothing is tried although the relay is back, so the
  // count stays at 3; the next 350 ms reach 4250.
  move(3900);
  upkeep();
  EXPECT_EQ(failures(), 3u);
  move(350);
  const std::size_t reads = proxy_->requests_of("read").size();
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    // Connecting clears the failure count even though the read then breaks the link. The clock
    // stands still between the two passes, so the second one connects and reads again without any
    // wait, giving reads + 1 and then reads + 2.
    upkeep();
    EXPECT_EQ(failures(), 0u) << "connected";
    EXPECT_EQ(proxy_->requests_of("read").size(), reads + pass + 1);
  }
  // The second pass fails in the same way as the first and adds no report: one text for the
  // sign-in and one for the rooms.
  ASSERT_EQ(reported.texts().size(), 2u) << ::testing::PrintToString(reported.texts());
  EXPECT_TRUE(reported.texts()[1].starts_with("an agent's rooms could not be read: ")) << reported.texts()[1];
  EXPECT_EQ(app::lock_app_state(core)->agent_errors.at(id), reported.texts()[1]);

  // With the link left alone, a single pass clears the kept error, and the recovery itself is not
  // reported.
  proxy_->set_rule(nullptr);
  upkeep();
  app::CoreLock lock = app::lock_app_state(core);
  EXPECT_FALSE(lock->agent_errors.contains(id));
  EXPECT_TRUE(lock->agents_with_session.contains(id));
  EXPECT_FALSE(lock->agent_clients.at(id).needs_reconnect());
  EXPECT_EQ(reported.texts().size(), 2u);
}

// The laptop's agent sits in three rooms and A1 streams messages into one:
// each pass those notices start reads and confirms that room alone. The
// sweep of every room runs at the agent's first pass, a minute after the
// last one and after a reconnect, and reads the room whose notice was lost.
TEST_F(AgentRoomsLive, AStreamIntoOneOfAnAgentsRoomsReadsThatRoomAloneAndItsSweepReadsTheRest) {
  // Two more packages for the two rooms below; the one from SetUp was used for the first room.
  // This has to happen while laptop_ still holds its client.
  publish_key_packages(laptop_, 2);
  for (const char* room : {"hall", "porch"}) {
    open_room(a1_, room, roles_);
    add_to_room(a1_, laptop_, room, std::string("add-") + room, roles_);
  }
  app::testing::ReportedErrors reported;
  app::testing::ShellHarness shell(dir_.path() / "app", app::AppStateOptions{.clock = &clock_});
  app::SharedCore& core = *shell.state->core();
  const std::string id(kAgent);
  hand_over_laptop(core);
  // The agent's client, its incoming notices moved into its queue.
  const auto queued = [&] {
    app::CoreLock lock = app::lock_app_state(core);
    core::net::RelayClient& client = lock->agent_clients.at(id);
    client.drain_incoming();
    return client.events().size();
  };
  // Looks in the agent's own store, so it tells whether an upkeep pass really fetched the post,
  // not whether the relay has it.
  const auto holds = [&](std::string_view room, std::string_view text) {
    app::CoreLock lock = app::lock_app_state(core);
    auto store = core::net::store_of(lock->agent_clients.at(id), "test");
    auto rows = core::store::room_messages(**store, room);
    if (!rows) throw std::runtime_error(rows.error().message());
    return std::ranges::any_of(*rows, [&](const auto& m) { return m.text == text; });
  };
  const auto post = [&](std::string_view room, const std::string& text) {
    core::net::OutgoingPost post;
    post.id = core::records::new_message_id();
    post.text = text;
    ASSERT_TRUE(core::net::deliver_post(*a1_.client, room, post));
  };
  using Seen = std::pair<std::string, std::string>;
  // How many of the proxy's requests have been looked at. take_seen goes on from here, so it
  // returns the reads and confirms since its last call; the call before the loop discards those of
  // the set-up.
  std::size_t looked = 0;
  const auto take_seen = [&] {
    std::vector<Seen> seen;
    const std::vector<json::Value> requests = proxy_->requests();
    for (; looked < requests.size(); ++looked) {
      const std::string op = op_of(requests[looked]);
      if (op == "read" || op == "confirm") seen.emplace_back(op, *requests[looked].find("room")->if_string());
    }
    return seen;
  };
  const std::vector<Seen> busy = {{"read", "hall"}, {"confirm", "hall"}};
  // The notice queued for hall puts its read first, and the sweep brings in kitchen and porch.
  // Every room is still read and confirmed just once.
  const std::vector<Seen> every = {{"read", "hall"},    {"read", "kitchen"}, {"confirm", "kitchen"},
                                   {"confirm", "hall"}, {"read", "porch"},   {"confirm", "porch"}};
  // The first pass meets kitchen's notices of the other computers' adds too.
  const std::vector<Seen> first = {{"read", "kitchen"}, {"read", "hall"},  {"confirm", "kitchen"},
                                   {"confirm", "hall"}, {"read", "porch"}, {"confirm", "porch"}};
  // No post goes into hall in this row, so no notice pulls a room forward, and each room is
  // confirmed before the next is read.
  const std::vector<Seen> reconnect = {{"read", "kitchen"}, {"confirm", "kitchen"}, {"read", "hall"},
                                       {"confirm", "hall"}, {"read", "porch"},      {"confirm", "porch"}};
  struct Row {
    const char* name;
    const char* lost;  // A1 posts this in porch first, its notice dropped
    std::chrono::seconds later;
    bool reconnect;  // the agent's link drops instead of a post into hall
    std::vector<Seen> want;
    bool holds_lost;
  };
  // The rows build on each other and must stay in this order. "lost" is posted in row three, is
  // still missing in row four and is found by the timed sweep in row five. "lost again" is found
  // in row seven by the reconnect alone, as the clock does not move there.
  const Row rows[] = {
      {"the first pass", nullptr, 0s, false, first, false},
      {"the stream", nullptr, 0s, false, busy, false},
      {"a notice for porch lost", "lost", 0s, false, busy, false},
      {"the stream goes on", nullptr, 0s, false, busy, false},
      {"a minute after the last sweep", nullptr, core::net::kSweepEvery, false, every, true},
      {"another notice for porch lost", "lost again", 0s, false, busy, false},
      {"after a reconnect", nullptr, 0s, true, reconnect, true},
      {"the stream after the reconnect", nullptr, 0s, false, busy, true},
  };
  (void)take_seen();
  int sent = 0;
  // The porch text looked for after each pass. It starts as "lost", so the first two rows look for
  // a post that does not exist yet and expect false.
  std::string unread = "lost";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.lost) {
      // Returning true drops the notice. Only notices of new messages in porch are hit, so the
      // post itself reaches the relay and the one for hall still gets through.
      proxy_->set_notice_rule([](const json::Value& notice) {
        const json::Value* room = notice.find("room");
        return op_of(notice) == "new" && room && room->if_string() && *room->if_string() == "porch";
      });
      post("porch", row.lost);
      unread = row.lost;
    }
    clock_.advance(row.later);
    if (row.reconnect) {
      // The lock is a temporary that lasts to the end of this statement, so it is free again when
      // the upkeep needs it.
      app::lock_app_state(core)->agent_clients.at(id).drop_connection();
    } else {
      // The queue may already hold notices, as before the first pass, so the wait is for growth
      // and not for a non-empty queue. Running the upkeep earlier could miss the notice and read
      // nothing.
      const std::size_t before = queued();
      post("hall", "stream " + std::to_string(sent++));
      ASSERT_TRUE(eventually([&] { return queued() > before; })) << "no notice reached the agent";
    }
    app::agents::upkeep_agent_sessions(*shell.handle);
    // Taken off after the pass, so a late notice for porch cannot slip into the pass that is meant
    // to miss it.
    proxy_->set_notice_rule(nullptr);
    EXPECT_EQ(take_seen(), row.want);
    EXPECT_EQ(holds("porch", unread), row.holds_lost);
    EXPECT_FALSE(app::lock_app_state(core)->agent_errors.contains(id));
  }
  EXPECT_TRUE(reported.texts().empty()) << reported.texts().front();
}

// The upkeep holds the agent's client for a sync whose room read the proxy
// keeps waiting; A1's own link goes straight to the relay.
TEST_F(AgentRoomsLive, WhileTheUpkeepHoldsTheClientNoSecondSessionOpensAndNoFileGoes) {
  AgentComputer a1 = open_as_app(a1_, dir_.path() / "app-a1", server_, {.clock = &clock_});
  const std::string id(kAgent);
  const fs::path agents = a1.shell->state->profile() / "agents";
  fs::create_directories(agents);
  // Plain text and not a database, so a sign-in that opened or rebuilt the store would show as
  // changed content.
  std::ofstream(agents / (id + ".db")) << "the agent's store";
  {
    app::CoreLock lock = app::lock_app_state(a1.core());
    laptop_.client->drop_connection();  // the next upkeep connects and syncs
    lock->agent_clients.emplace(id, std::move(*laptop_.client));
  }
  // Set before the thread starts, so the upkeep's first read is already held.
  HeldReads reads(*proxy_);
  std::thread upkeep([&] { app::agents::upkeep_agent_sessions(*a1.shell->handle); });
  const Joined joined{reads, upkeep};
  ASSERT_TRUE(reads.wait_held()) << "the upkeep did not read the room";

  // The state holds no client for the agent at this moment, yet the save must not take that for
  // "not signed in" and open a second session on the same store.
  const std::string saved = a1.save_setup(id, R"({"model":"opus"})");
  EXPECT_EQ(saved.find("error"), std::string::npos) << saved;
  EXPECT_EQ(text_of(agents / (id + ".db")), "the agent's store") << "a second sign-in opened the store";
  {
    app::CoreLock lock = app::lock_app_state(a1.core());
    EXPECT_TRUE(lock->agent_clients.empty());
    EXPECT_TRUE(lock->agents_in_upkeep.contains(id));
    EXPECT_TRUE(lock->agents_to_announce.contains(id)) << "a model change is announced";
    auto marked = core::net::put_setting(*lock->device, "agent." + id, *json::parse(R"({"deleted":true})"));
    ASSERT_TRUE(marked) << marked.error().to_string();
    // The mark is in place, but the agent is in the upkeep: the call reports no failure and leaves
    // the files for a later call.
    EXPECT_EQ(app::agents::forget_removed_agents(*lock, a1.shell->state->profile()), std::nullopt);
  }
  EXPECT_TRUE(fs::exists(agents / (id + ".db"))) << "removed under the held client";

  reads.release();
  // Joined before the state is locked, because the upkeep needs that lock to put the client back;
  // the other way round, both would wait for each other.
  upkeep.join();
  app::CoreLock lock = app::lock_app_state(a1.core());
  EXPECT_TRUE(lock->agent_clients.contains(id)) << "the client is back";
  // The same call as before now removes the store and the client, since the upkeep no longer holds
  // the agent.
  EXPECT_EQ(app::agents::forget_removed_agents(*lock, a1.shell->state->profile()), std::nullopt);
  EXPECT_FALSE(fs::exists(agents / (id + ".db")));
  EXPECT_FALSE(lock->agent_clients.contains(id));
}

// The quit ends an agent's pass waiting on the relay: no failure is told
// and none is kept as the agent's error.
TEST_F(AgentRoomsLive, AQuitDuringAnAgentsPassIsNoFailureOfTheAgent) {
  app::testing::ReportedErrors reported;
  app::testing::ShellHarness shell(dir_.path() / "app", app::AppStateOptions{.clock = &clock_});
  app::SharedCore& core = *shell.state->core();
  const std::string id(kAgent);
  {
    app::CoreLock lock = app::lock_app_state(core);
    laptop_.client->drop_connection();  // the upkeep connects, then reads
    // This client was made outside the shell, so it is tied to the shell's stop signal by hand.
    // Without that, end_relay_waits would not reach its pending read.
    laptop_.client->join(lock->relay_stop);
    lock->agent_clients.emplace(id, std::move(*laptop_.client));
  }
  HeldReads reads(*proxy_);
  std::thread upkeep([&] { app::agents::upkeep_agent_sessions(*shell.handle); });
  const Joined joined{reads, upkeep};
  ASSERT_TRUE(reads.wait_held()) << "the upkeep did not read the room";
  // The read is still held at the proxy here. That the join returns shows that the stop ended the
  // wait, and not an answer from the relay.
  shell.state->end_relay_waits();
  upkeep.join();
  EXPECT_EQ(reported.texts(), std::vector<std::string>{});
  app::CoreLock lock = app::lock_app_state(core);
  EXPECT_FALSE(lock->agent_errors.contains(id)) << lock->agent_errors.at(id);
  EXPECT_TRUE(lock->agent_clients.contains(id)) << "the client is back";
}

// Run by run.sh on a daemon of its own: once the collection is locked (no
// display, so no unlock prompt), every provider-key step fails with the key
// store's words and changes nothing: a removed provider never leaves its key
// behind in the keyring.
TEST(LockedProviderKeys, EachStepSaysTheKeyStoreFailedAndChangesNothing) {
  ASSERT_NO_FATAL_FAILURE(use_session_keyring("locked"));
  core::store::testing::TempDir dir;
  app::testing::ShellHarness shell(dir.path() / "profile", {}, platform::secret_service());
  {
    // The commands need a device for its store, where the providers are listed. No relay is
    // running for this test; the address is merely a loopback one to build the client with.
    auto client = core::net::RelayClient::create(core::net::client_store_of(core::rooms::testing::open_store(
                                                     dir, "device", std::string(32, 'a') + "/desk")),
                                                 "http://127.0.0.1:9", {});
    ASSERT_TRUE(client);
    app::lock_app_state(*shell.state->core())->device.emplace(std::move(*client));
  }
  const auto call = [&](std::string_view name, const json::Value& args) {
    auto result = shell.call(name, args, 60s);
    if (!result) return std::string("no answer");
    return *result ? (*result)->text() : "error: " + result->error();
  };
  // Saved while the keyring is still open, so that there is a provider whose key can later fail to
  // be read and removed. The list taken after it is what every row is compared with.
  const std::string kept = call("add_provider", object_of({{"kind", "claude_api"}, {"key", "sk-locked-1"}}));
  const std::string id = *json::parse(kept)->find("id")->if_string();
  const std::string listed = call("providers", json::Object{});
  ASSERT_NO_FATAL_FAILURE(testing::lock_default_collection());

  struct Row {
    const char* command;
    json::Value args;
    // The beginning of the expected answer; the key store's own words follow the colon and are
    // left open.
    const char* want;
  };
  const Row rows[] = {
      {"add_provider", object_of({{"kind", "claude_api"}, {"key", "sk-locked-2"}}),
       "error: this provider's key could not be saved in the OS key store: "},
      {"models", object_of({{"id", id}}),
       "error: this provider's key could not be read from the OS key store: "},
      {"remove_provider", object_of({{"id", id}}),
       "error: this provider's key could not be removed from the OS key store: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const std::string answer = call(row.command, row.args);
    EXPECT_TRUE(answer.starts_with(row.want)) << answer;
    // The shared prefix covers both keys, the stored one and the one just refused, so neither may
    // appear in an error text.
    EXPECT_EQ(answer.find("sk-locked"), std::string::npos) << answer;
    // A failed add must not list a provider that has no key, and a failed removal must not drop
    // one whose key is still in the keyring.
    EXPECT_EQ(call("providers", json::Object{}), listed);
  }
  const std::string entry = "provider-" + id;
  EXPECT_EQ(testing::keyring_items(entry.c_str()), 1) << "the key stays with its provider";
}

}  // namespace
}  // namespace nolvane::e2e
