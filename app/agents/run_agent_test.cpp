#include "app/agents/run_agent.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>

#include "agent-run/test_support.h"
#include "app/agents/claude_version.h"
#include "app/test_support.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using core::agent::AgentSetup;
using core::agent::ProviderInfo;

using testing::ScopedEnv;

// The members are built in the order they are declared, and that order matters: records_text_
// needs dir_, and records_ needs records_text_. They are destroyed the other way round, so both
// environment guards end before the folder they point into.
class RunAgentTest : public ::testing::Test {
 protected:
  fs::path records() const { return dir_.path() / "records"; }
  // The fixture does not create this folder, so a test that may look before a run has made it must
  // first ask whether it exists.
  fs::path runs() const { return dir_.path() / "runs"; }

  AgentSetup setup(std::string_view steps, std::uint64_t secs = 30) {
    fs::create_directories(records());
    // The stream is a temporary that closes at the end of the statement, so the script is written
    // out before a run can read it.
    std::ofstream(records() / "script.json") << "{\"steps\":" << steps << "}";
    AgentSetup s;
    s.model = "standin:script";
    s.limits.secs = secs;
    return s;
  }

  core::store::testing::TempDir dir_;
  ScopedEnv path_{"PATH", NOLVANE_STANDIN_BIN};
  // Kept as a member and declared before records_, which is built from a pointer into this text.
  std::string records_text_ = (dir_.path() / "records").string();
  ScopedEnv records_{"XDG_NOLVANE_STANDIN", records_text_.c_str()};
};

// Given to every case of ReportsBecomeResults, whatever its provider, and printed by the script of
// only one of them.
constexpr std::string_view kKey = "sk-made-up-0123456789";
const ProviderInfo kApi{.id = "p1", .kind = "claude_api"};
const ProviderInfo kSubscription{.id = "p2", .kind = "subscription"};
// Carries no address, which the default address case of TheSetupReachesTheTool depends on.
const ProviderInfo kOllama{.id = "p3", .kind = "ollama"};

std::string line(std::string_view text) { return "{\"line\":" + json::quote(text) + "}"; }

// The expected texts also fix the order of the checks: the first case has neither a provider nor a
// model and must be told of the provider.
TEST_F(RunAgentTest, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::string name;
    std::optional<ProviderInfo> provider;
    std::string model;
    std::uint32_t turns;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no provider, no model", std::nullopt, " ", 30, "no provider is chosen for this agent"},
      {"blank model", kSubscription, " \t", 30, "no model is chosen for this agent"},
      {"unknown kind", ProviderInfo{.id = "x", .kind = "openai"}, "m", 30,
       "unknown provider kind \"openai\""},
      {"cannot prepare", kSubscription, "m", 0,
       "the run could not be prepared: max_turns must be at least 1"},
      {"key missing", kApi, "m", 30,
       "the run could not be prepared: the provider key p1 is missing or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = setup("[]");
    // setup() fills in a usable model and leaves the turns at their default, so both are replaced
    // here with the values of the case.
    s.model = c.model;
    s.limits.turns = c.turns;
    // No key is passed in any case. The subscription cases stop at other checks, and for the
    // claude_api case the missing key is the cause under test.
    auto result = run_agent(s, runs(), c.provider, std::nullopt, {}, "hi");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    // A refusal must leave no run folder behind. The runs folder itself may not exist yet, and
    // directory_iterator would throw on it, so a missing one counts as 0 entries.
    EXPECT_EQ(fs::exists(runs()) ? std::distance(fs::directory_iterator(runs()), {}) : 0, 0);
  }
}

// A tool's secret is given to the run only for its tool file: a text of the
// run that holds it shows "***", and a secret not kept stops the run first.
TEST_F(RunAgentTest, AToolSecretNeverLeavesInAText) {
  constexpr std::string_view kToken = "ghp-made-up-0123456789";
  struct Case {
    std::string name;
    bool kept;
    // A value is the error inside the result of a run that started; an unexpected is the text of a
    // refusal, where there is no result at all. The two are checked in separate branches below.
    expected<std::optional<std::string>, std::string> error;
  };
  const std::vector<Case> cases = {
      {"kept", true,
       std::optional<std::string>(
           "the run failed: Claude Code ended without a result (exit 1): bad token ***")},
      {"not kept", false,
       unexpected(
           std::string("the run could not be prepared: the tool t takes the secret GH_TOKEN, which is not "
                       "kept on this computer; save it first"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script prints the token to stderr and exits with 1 without a result line. That makes the
    // run's error quote stderr, which is the place where the token must read ***.
    auto s = setup("[{\"stderr\":\"bad token " + std::string(kToken) + "\"},{\"exit\":1}]");
    s.tools = {{.name = "t", .command = "/bin/true", .allowed = {"x"}, .secrets = {"GH_TOKEN"}}};
    std::map<std::string, core::login::SecretText> secrets;
    // The second case leaves the map empty although the tool still asks for GH_TOKEN, so the run
    // stops while it is being prepared and the script is never played.
    if (c.kept) secrets.emplace("GH_TOKEN", core::login::SecretText(kToken));
    auto result = run_agent(s, runs(), kSubscription, std::nullopt, {}, "hi", secrets);
    if (!c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error.error());
    } else {
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(result->error, *c.error);
    }
  }
}

// The Claude Code hint only where the tool is the cause.
TEST_F(RunAgentTest, AStartThatFailsNamesWhatFailed) {
  // An empty folder that becomes the whole PATH, so that no claude can be found.
  core::store::testing::TempDir empty;
  struct Case {
    std::string name;
    std::string path;
    bool no_descriptors;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no tool on the path", empty.path().string(), false,
       "the run could not be started: cannot start claude: No such file or directory. Is Claude Code "
       "installed and logged in?"},
      // One descriptor left: the run's files are written one by one, a pipe takes two.
      {"no descriptors left for the pipes", NOLVANE_STANDIN_BIN, true,
       "the run could not be started: cannot start claude: the run could not be set up: Too many open "
       "files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the fixture's PATH for this round only; the guard ends with the loop body.
    ScopedEnv path("PATH", c.path.c_str());
    auto s = setup("[]");
    // An optional, so that the limit can begin after setup() has written the script and end before
    // the checks. The limit holds for the whole test process, not just for the run.
    std::optional<agent_run::testing::OpenFilesLeft> limit;
    if (c.no_descriptors) limit.emplace(1);
    auto result = run_agent(s, runs(), kSubscription, std::nullopt, {}, "hi");
    limit.reset();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
  }
}

// run_agent succeeds in every case here, even where the tool fails: a failure after the start
// stands in result->error, and an answer and an error can come together.
TEST_F(RunAgentTest, ReportsBecomeResults) {
  struct Case {
    std::string name;
    ProviderInfo provider;
    std::string steps;
    // The time limit of the run. 30 leaves ample room; the limit case uses 1 against a script that
    // sleeps for 30000 ms after its answer.
    std::uint64_t secs;
    // Nothing where the tool gave no result text, and also where that text was a refusal of the
    // provider or a missing login, which belongs in the error alone. A blank or empty result is
    // kept just as it came.
    std::optional<std::string> answer;
    // An id in an error is hidden while the answer keeps it: "broke
    // 0123456789abcdef0123456789abcdef" stays whole as the answer and becomes "broke (id hidden)"
    // as the error.
    std::optional<std::string> error;
    std::optional<double> cost;
    // The paths of the tool uses, in the order they were made, without the refused ones. Of /a,
    // /a/.env and /a/closed only /a remains: t2 came back as an error result, and t3 is listed in
    // permission_denials.
    std::vector<std::string> files;
    // A lower bound for the case whose time is measured and so not known exactly; the default of 0
    // holds for any run.
    std::uint64_t at_least_secs = 0;
  };
  // The tail shared by the result lines. Its 2500 ms must come out as 2 whole seconds and its 0.25
  // as the cost, except for Ollama, where the cost is dropped.
  const std::string usage = R"("num_turns":1,"duration_ms":2500,"total_cost_usd":0.25,"usage":{})";
  const std::vector<Case> cases = {
      {"finished with files read",
       kSubscription,
       "[" +
           line(
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/a"}}]}})") +
           "," + line(R"({"type":"tool_use","name":"Grep","input":{"path":"/b"}})") + "," +
           line(R"({"type":"result","is_error":false,"result":"fine",)" + usage + "}") + "]",
       30,
       "fine",
       std::nullopt,
       0.25,
       {"/a", "/b"}},
      {"an error with a result gives both",
       kSubscription,
       "[" +
           line(R"({"type":"result","is_error":true,"result":"broke 0123456789abcdef0123456789abcdef",)" +
                usage + "}") +
           "]",
       30,
       "broke 0123456789abcdef0123456789abcdef",
       "broke (id hidden)",
       0.25,
       {}},
      {"an error without result or subtype",
       kSubscription,
       "[" + line(R"({"type":"result","is_error":true,)" + usage + "}") + "]",
       30,
       std::nullopt,
       "Claude Code stopped with an error it did not name",
       0.25,
       {}},
      {"Ollama never has a cost",
       kOllama,
       "[" + line(R"({"type":"result","is_error":false,"result":"r",)" + usage + "}") + "]",
       30,
       "r",
       std::nullopt,
       std::nullopt,
       {}},
      {"stopped at the limit after its answer",
       kSubscription,
       "[" + line(R"({"type":"result","is_error":false,"result":"early",)" + usage + "}") +
           R"(,{"sleep_ms":30000}])",
       1,
       "early",
       "the run was stopped at its time limit after 1 s",
       0.25,
       {}},
      {"without a result the time is the turn's own",
       kSubscription,
       R"([{"sleep_ms":1200},{"exit":1}])",
       30,
       std::nullopt,
       "the run failed: Claude Code ended without a result (exit 1)",
       std::nullopt,
       {},
       1},
      {"reads the tool refused are not files read",
       kSubscription,
       "[" +
           line(
               R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a"}},)"
               R"({"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/a/.env"}},)"
               R"({"type":"tool_use","id":"t3","name":"Glob","input":{"path":"/a/closed"}}]}})") +
           "," +
           line(
               R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"denied"}]}})") +
           "," +
           line(
               R"({"type":"result","is_error":false,"result":"fine","permission_denials":[{"tool_name":"Glob",)"
               R"("tool_use_id":"t3","tool_input":{"path":"/a/closed"}}],)" +
               usage + "}") +
           "]",
       30,
       "fine",
       std::nullopt,
       0.25,
       {"/a"}},
      {"a limit's own sentence follows the program's words",
       kSubscription,
       "[" +
           line(R"({"type":"result","subtype":"error_max_turns","is_error":true,)"
                R"x("errors":["Reached maximum number of turns (1)"],)x" +
                usage + "}") +
           "]",
       30,
       std::nullopt,
       "Claude Code stopped: it reached its turn limit (Reached maximum number of turns (1))",
       0.25,
       {}},
      {"an error with an empty result is worded from its subtype",
       kSubscription,
       "[" +
           line(R"({"type":"result","subtype":"error_max_budget_usd","is_error":true,"result":" ",)" + usage +
                "}") +
           "]",
       30,
       " ",
       "Claude Code stopped: it reached its cost limit",
       0.25,
       {}},
      {"an unknown subtype is named",
       kSubscription,
       "[" + line(R"({"type":"result","subtype":"error_new","is_error":true,"result":"",)" + usage + "}") +
           "]",
       30,
       "",
       "Claude Code stopped with an error (error_new)",
       0.25,
       {}},
      {"a provider's refusal is told, not its JSON",
       kApi,
       "[" +
           line(
               R"({"type":"result","subtype":"success","is_error":true,)"
               R"("result":"API Error: 401 {\"type\":\"error\",\"error\":{\"type\":\"authentication_error\",)"
               R"(\"message\":\"invalid x-api-key\"}}",)" +
               usage + "}") +
           "]",
       30,
       std::nullopt,
       "the provider refused the key or login (HTTP 401: invalid x-api-key); check the provider's key, or "
       "log "
       "in to Claude Code again",
       0.25,
       {}},
      {"a refusal among the tool's own words",
       kApi,
       "[" +
           line(
               R"({"type":"result","subtype":"success","is_error":true,)"
               R"("result":"Failed to authenticate. API Error: 401 {\"type\":\"error\",\"error\":{)"
               R"(\"type\":\"authentication_error\",\"message\":\"OAuth token has expired.\"}} · Please run /login",)" +
               usage + "}") +
           "]",
       30,
       std::nullopt,
       "the provider refused the key or login (HTTP 401: OAuth token has expired.); check the provider's "
       "key, or "
       "log in to Claude Code again",
       0.25,
       {}},
      {"a subscription without a login is never an answer",
       kSubscription,
       "[" +
           line(
               R"({"type":"result","subtype":"success","is_error":true,"result":"Not logged in · Please run /login",)"
               R"("api_error":"no_credential",)" +
               usage + "}") +
           "]",
       30,
       std::nullopt,
       "Not logged in · Please run /login",
       0.25,
       {}},
      {"the key never leaves in a text",
       kApi,
       "[{\"stderr\":\"bad key " + std::string(kKey) + "\"},{\"exit\":1}]",
       30,
       std::nullopt,
       "the run failed: Claude Code ended without a result (exit 1): bad key ***",
       std::nullopt,
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script of the last case prints this key to stderr, and "bad key " followed by the key
    // must come back as "bad key ***".
    auto result = run_agent(setup(c.steps, c.secs), runs(), c.provider, core::login::SecretText(kKey),
                            {"be brief"}, "hi");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, c.answer);
    EXPECT_EQ(result->error, c.error);
    EXPECT_EQ(result->cost, c.cost);
    EXPECT_EQ(result->files, c.files);
    // A case with a cost has played the usage tail, so its time is the tool's own figure, 2500 ms
    // cut to 2 s, and not the clock's: the case stopped after 1 s expects 2 as well.
    if (c.cost) {
      EXPECT_EQ(result->secs, 2u);
    }
    // Without a result line there is no figure from the tool. That script sleeps for 1200 ms
    // before it exits, so the time measured around the turn must be at least 1 s.
    EXPECT_GE(result->secs, c.at_least_secs);
    // Each run must remove its own folder, failed and stopped runs included. The runs folder
    // itself has to remain, since directory_iterator throws on a missing one.
    EXPECT_EQ(std::distance(fs::directory_iterator(runs()), {}), 0);
  }
}

TEST_F(RunAgentTest, AFailedRunOfAnOldToolSaysItIsTooOld) {
  struct Forget {
    Forget() { forget_claude_code_version(); }
    ~Forget() { forget_claude_code_version(); }
  } forget;
  // The second round must give the same sentence from the remembered version; asking again would
  // add a second line to version-calls.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto s = setup("[]");
    // Written after setup(), which creates the folder; without the folder the stream would fail
    // without a word and no version would be set.
    std::ofstream(records() / "version") << "2.0.5";
    auto result = run_agent(s, runs(), kSubscription, std::nullopt, {}, "hi");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->error,
              "the run failed: Claude Code ended without a result (exit 2): error: unknown option "
              "'--restricted'. Claude Code 2.0.5 is too old; nolvane needs 2.1.248 or later");
  }
  // Read once per program run.
  std::ifstream calls(records() / "version-calls");
  // The extra parentheses around the first iterator keep this line from being read as the
  // declaration of a function.
  std::string text((std::istreambuf_iterator<char>(calls)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "--version\n");
}

TEST_F(RunAgentTest, TheSetupReachesTheTool) {
  core::store::testing::TempDir home;
  fs::create_directories(home.path() / ".claude");
  std::ofstream(home.path() / ".claude" / "CLAUDE.md") << "my own rules";
  struct Case {
    std::string name;
    ProviderInfo provider;
    const char* home;
    const char* user_profile;
    std::string base_url;        // of the tool's environment; empty: none
    bool personal_instructions;  // the global CLAUDE.md was read
  };
  const std::vector<Case> cases = {
      {"Ollama without an address gets the default", kOllama, nullptr, nullptr, "http://127.0.0.1:11434",
       false},
      {"the global CLAUDE.md from HOME", kSubscription, home.path().c_str(), nullptr, "", true},
      {"the global CLAUDE.md from USERPROFILE", kSubscription, nullptr, home.path().c_str(), "", true},
      {"no home folder: no global CLAUDE.md, still a run", kSubscription, nullptr, nullptr, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv home_env("HOME", c.home);
    ScopedEnv profile_env("USERPROFILE", c.user_profile);
    // Drops the record of the case before, so that the one read below can only come from this run;
    // setup() makes the folder again.
    fs::remove_all(records());
    auto s = setup("[" + line(R"({"type":"result","is_error":false,"result":"ok"})") + "]");
    // Asked for in every case, so whether the file is read depends only on a home folder being
    // found through one of the two variables.
    s.global_claude_md = true;
    auto result = run_agent(s, runs(), c.provider, std::nullopt, {}, "hi");
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->answer, "ok");
    auto record = agent_run::testing::standin_record(records());
    const auto* url = record.find("env")->find("ANTHROPIC_BASE_URL");
    EXPECT_EQ(url != nullptr ? *url->if_string() : "", c.base_url);
    EXPECT_EQ(record.find("instructions")->if_string()->find("my own rules") != std::string::npos,
              c.personal_instructions);
  }
}

TEST_F(RunAgentTest, TheFirstTurnRemovesRunFoldersOfOtherProcesses) {
  // The inner folder makes the old run folder non-empty, so removing it has to take its contents
  // along.
  fs::create_directories(runs() / "run-999999999-1-0" / "start");
  // The script has no steps and so gives no answer. That does not matter here: the turn only has
  // to get far enough to return a result.
  auto result = run_agent(setup("[]"), runs(), kSubscription, std::nullopt, {}, "hi");
  ASSERT_TRUE(result) << result.error();
  EXPECT_FALSE(fs::exists(runs() / "run-999999999-1-0"));
}

TEST(TestResultFrom, TakesEveryFieldOfTheTurn) {
  // Every field holds a value of its own, so one that is dropped or mixed up shows in the
  // comparison. The second check covers the empty run, whose missing values must stay missing.
  EXPECT_EQ(
      test_result_from(
          AgentRunResult{.cost = 0.5, .files = {"/a", "/b"}, .answer = "fine", .error = "broke", .secs = 7}),
      (rows::TestResult{.answer = "fine", .files = {"/a", "/b"}, .secs = 7, .cost = 0.5, .error = "broke"}));
  EXPECT_EQ(test_result_from(AgentRunResult{}), rows::TestResult{});
}

TEST(RunClaudeCodeOffThread, AThrowingJobIsAnError) {
  // The same pools serve all the calls below, so a job that threw must not keep the next one from
  // running.
  TaskPools pools(1);
  auto ok = run_claude_code_off_thread<int>(pools, [] { return expected<int, std::string>(7); });
  EXPECT_EQ(ok, 7);
  const struct {
    // Goes in front of the error text to say which action failed; the empty one leaves the text as
    // it is.
    std::string_view before;
    std::string text;
  } rows[] = {
      {"", "the Claude Code command could not run: boom"},
      {kTestTaskFailed, "the Test could not run: the Claude Code command could not run: boom"},
      {kRunTaskFailed, "the run could not be started: the Claude Code command could not run: boom"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The lambda names its return type because its body only throws, and the type would otherwise
    // be deduced as void.
    auto thrown = run_claude_code_off_thread<int>(
        pools, []() -> expected<int, std::string> { throw std::runtime_error("boom"); }, row.before);
    ASSERT_FALSE(thrown);
    EXPECT_EQ(thrown.error(), row.text);
  }
}

}  // namespace
}  // namespace nolvane::app
