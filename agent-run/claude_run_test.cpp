/*
 * Runs run_claude_code against real child processes and checks the report, the lines passed on and
 * which processes are left afterwards. The fixture writes a script into a records folder, prepares
 * a plan whose environment points to that folder, and runs it; tests then look in the same folder
 * for the ids and marks that the processes left. Tests that go through several rounds with helpers
 * clear the folder first, since old ids and marks would be taken for new ones. Time bounds are set
 * far below the scripted sleeps, so a run that waits for a leftover process fails instead of
 * merely being slow. The usage reader is tested on its own, from JSON texts without a process.
 */
#include "agent-run/claude_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <limits>
#include <optional>
#include <stdexcept>
#include <thread>

#include "agent-run/reaper.h"
#include "agent-run/test_support.h"

namespace nolvane::agent_run {
namespace {

namespace fs = std::filesystem;
using testing::count_entries;
using ::testing::HasSubstr;
using testing::kStandinBin;
using testing::kToolServer;
using testing::process_is_over;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Takes process ids from file names: with the prefix "server-", a file "server-4711" gives 4711.
// The order is that of the directory, so callers first check that there is exactly one.
std::vector<pid_t> pids_in(const fs::path& folder, std::string_view prefix) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    auto name = entry.path().filename().string();
    // A name such as "server-term-4711" also starts with "server-", but what follows the prefix is
    // no number and std::stol would throw on it.
    if (name.starts_with(prefix) && name.find("term") == std::string::npos) {
      out.push_back(static_cast<pid_t>(std::stol(name.substr(prefix.size()))));
    }
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so folders and collected lines are never shared
// between tests, only between the rounds of a loop within one test.
class ClaudeRunTest : public ::testing::Test {
 protected:
  // Holds both what a test hands to its processes (the script, the "stop" mark) and what these
  // write back.
  fs::path records() const { return dir_.path() / "records"; }

  // A plan whose stand-in plays `script`; `server` adds a tool server.
  AgentRunPlan plan(std::string_view steps, std::uint64_t secs = 30, bool server = false,
                    std::string path = kStandinBin) {
    // The folder must be there before a tool server or a shell tool gets its path; calling this
    // again for a later round does no harm.
    fs::create_directories(records());
    // Replaces the script of an earlier call, so a plan must be run before the next one with other
    // steps is made.
    write_text(records() / "script.json", "{\"steps\":" + std::string(steps) + "}");
    AgentRunSetup setup;
    setup.model = "standin:script";
    setup.runs_folder = dir_.path() / "runs";
    setup.usd = 1;
    setup.secs = secs;
    setup.turns = 3;
    // The server is told to ignore SIGTERM, so a run that leaves it behind can only get rid of it
    // by force, after the stop's grace.
    if (server) {
      setup.tools.push_back({.name = "srv",
                             .command = kToolServer,
                             .args = {records().string(), "ignore-term"},
                             .allowed = {"go"}});
    }
    // PATH decides which "claude" is started. The second entry names the records folder and, being
    // different for each test folder, also serves as the mark by which processes_carrying finds
    // what belongs to a run.
    Environment own{{"PATH", std::move(path)}, {"XDG_NOLVANE_STANDIN", records().string()}};
    auto prepared = prepare_agent_run(setup, {}, own);
    EXPECT_TRUE(prepared) << prepared.error();
    return std::move(*prepared);
  }

  // A plan whose tool is a shell script named "claude" that runs `helpers`,
  // notes its id in "tool" and "ready" in the records, then sleeps.
  AgentRunPlan shell_tool_plan(const std::string& helpers, std::uint64_t secs) {
    fs::create_directories(records());
    // The helpers must put themselves in the background, or "ready" is never written. The shell's
    // id stays valid after exec, so the id in "tool" is also that of the sleeping process. "ready"
    // comes after the helpers were launched, which lets a waiting thread know when to act.
    const fs::path bin = dir_.path() / "bin";
    write_text(bin / "claude", "#!/bin/sh\necho $$ > " + records().string() + "/tool\n" + helpers + "\n: > " +
                                   records().string() + "/ready\nexec /bin/sleep 1002\n");
    fs::permissions(bin / "claude", fs::perms::owner_all);
    return plan("[]", secs, false, bin.string());
  }

  expected<RunReport, RunStartError> run(const AgentRunPlan& p, std::string_view prompt = "hello",
                                         const Clock& clock = default_clock()) {
    // Tests that loop over cases call this repeatedly; without the clearing, lines of an earlier
    // run would be counted to the next. The sink is called on the calling thread, not on a stream
    // thread, so the list needs no lock.
    lines_.clear();
    return run_claude_code(
        p, prompt, [this](std::string_view line) { collect_output_line(lines_, line); }, clock);
  }

  TempDir dir_;
  std::vector<std::string> lines_;
};

// A record that lacks nothing, so it causes no warnings. The four token counts differ, so a mix-up
// of two keys would show, and 0.5 is exact in binary, so the cost can be compared with ==.
constexpr std::string_view kResult =
    R"({"type":"result","subtype":"success","is_error":false,"result":"the answer","num_turns":2,"duration_ms":5,)"
    R"("total_cost_usd":0.5,"usage":{"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,)"
    R"("cache_creation_input_tokens":4}})";

// Quotes the whole line as a JSON string, so a line that is itself JSON keeps its quotation marks
// and backslashes when the script is parsed.
std::string line_step(std::string_view line) { return "{\"line\":" + json::quote(line) + "}"; }

// One script and the report it must lead to. The plan's warnings stand last with a default, so
// only the case that checks their order has to give them.
struct ReportCase {
  std::string name;
  std::string steps;
  RunOutcome outcome;
  std::int32_t exit_code;
  bool is_error;
  std::optional<std::string> result;
  std::vector<std::string> warnings;
  std::vector<std::string> plan_warnings = {};
};

TEST_F(ClaudeRunTest, ReportsFromTheStandinsOutput) {
  // The key "result" lets this line pass the quick text search in take_line, so it is the exact
  // comparison of the type that must turn it down.
  std::string bad_type = R"({"type":"Result","result":"x","is_error":false})";
  // The empty modelUsage counts as present with no models, so no token count is missing and the
  // warning about success is the only one expected.
  std::string no_is_error =
      R"({"type":"result","result":"r","num_turns":1,"duration_ms":1,"total_cost_usd":0,)"
      R"("modelUsage":{}})";
  // Longer than the 1000 characters kept. The script puts blanks around it, which are trimmed
  // before the cut, so the thousand kept are all "e".
  std::string long_error(1500, 'e');
  // Two numbers in the cases are derived: a process ended by signal 9 is reported as 128 + 9 =
  // 137, and the long lines have 17 * 1048576 = 17825792 bytes, just over the 16 MiB that a line
  // may have. The long line is tried before and after the record, to show that it neither stops
  // the reading nor displaces a record already taken.
  const std::vector<ReportCase> cases = {
      {"last result wins, non-JSON after it skipped",
       "[" + line_step(R"({"type":"result","result":"first","is_error":true})") + "," + line_step(kResult) +
           "," + line_step("not json") + "]",
       RunFinished{},
       0,
       false,
       "the answer",
       {}},
      {"a type of another case is no result",
       "[" + line_step(bad_type) + "]",
       RunFailed{"Claude Code ended without a result (exit 0)"},
       0,
       true,
       std::nullopt,
       {}},
      {"no output and exit 0",
       "[]",
       RunFailed{"Claude Code ended without a result (exit 0)"},
       0,
       true,
       std::nullopt,
       {}},
      {"white-space error output adds nothing",
       R"([{"stderr":"  \n\t "},{"exit":3}])",
       RunFailed{"Claude Code ended without a result (exit 3)"},
       3,
       true,
       std::nullopt,
       {}},
      {"error output cut at 1000 characters",
       "[{\"stderr\":\"  " + long_error + " \"},{\"exit\":1}]",
       RunFailed{"Claude Code ended without a result (exit 1): " + long_error.substr(0, 1000)},
       1,
       true,
       std::nullopt,
       {}},
      {"killed by a signal",
       R"([{"signal":9}])",
       RunFailed{"Claude Code ended without a result (exit 137)"},
       137,
       true,
       std::nullopt,
       {}},
      {"a record without is_error is a failure",
       "[" + line_step(no_is_error) + "]",
       RunFinished{},
       0,
       true,
       "r",
       {"Claude Code's report says nothing about success; taken as a failure"}},
      {"a type that is not a text is no result",
       "[" + line_step(R"({"type":1,"result":"x","is_error":false})") + "]",
       RunFailed{"Claude Code ended without a result (exit 0)"},
       0,
       true,
       std::nullopt,
       {}},
      {"an is_error that is not a boolean is a failure",
       "[" +
           line_step(R"({"type":"result","result":"r","is_error":"false","num_turns":1,"duration_ms":1,)"
                     R"("total_cost_usd":0,"modelUsage":{}})") +
           "]",
       RunFinished{},
       0,
       true,
       "r",
       {"Claude Code's report says nothing about success; taken as a failure"}},
      {"the plan's warnings come before the report's",
       "[" +
           line_step(R"({"type":"result","result":"r","is_error":false,"num_turns":1,"duration_ms":1,)"
                     R"("total_cost_usd":0})") +
           "]",
       RunFinished{},
       0,
       false,
       "r",
       {"from the plan",
        "Claude Code's report lacks usage.input_tokens, usage.output_tokens, usage.cache_read_input_tokens, "
        "usage.cache_creation_input_tokens; the usage shown is incomplete"},
       {"from the plan"}},
      {"reading goes on after a 17 MiB line",
       R"([{"long_line":17825792},)" + line_step(kResult) + "]",
       RunFinished{},
       0,
       false,
       "the answer",
       {}},
      {"a 17 MiB line is passed over like non-JSON",
       "[" + line_step(kResult) + R"(,{"long_line":17825792}])",
       RunFinished{},
       0,
       false,
       "the answer",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan(c.steps);
    // Set after the plan is prepared, replacing whatever warnings the preparation gave, so the
    // comparison below sees only those of the case and of the report.
    p.warnings = c.plan_warnings;
    auto report = run(p);
    // A failed assertion leaves the whole test, not just this round, because the lines below read
    // the report.
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->outcome, c.outcome);
    EXPECT_EQ(report->exit_code, c.exit_code);
    EXPECT_EQ(report->is_error, c.is_error);
    EXPECT_EQ(report->result, c.result);
    EXPECT_EQ(report->warnings, c.warnings);
  }
}

TEST_F(ClaudeRunTest, EveryLineReachesTheSinkInOrder) {
  auto p = plan("[" + line_step("one") + "," + line_step("{\"type\":\"assistant\"}") + "," +
                line_step(kResult) + "]");
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  // The result record is passed on like the other lines; being parsed for the report does not keep
  // it from the sink.
  EXPECT_EQ(lines_, (std::vector<std::string>{"one", "{\"type\":\"assistant\"}", std::string(kResult)}));
  ASSERT_TRUE(report->usage);
  EXPECT_EQ(report->usage->cost_usd, 0.5);
  EXPECT_EQ(report->usage->cache_creation_input_tokens, 4u);
  EXPECT_EQ(report->subtype, "success");
}

// A sink that throws (a full disk, a closed store) ends the run with its
// exception; the stream threads are joined and the tool's group is gone.
TEST_F(ClaudeRunTest, ASinkThatThrowsEndsTheRunAndLeavesNothingBehind) {
  // The server is started before the line that makes the sink throw, so there is something to
  // clean up. With a limit of 600 s and a sleep of 60 s, only the exception can end the run within
  // the bound below.
  auto p = plan("[{\"servers\":true}," + line_step("one") + R"(,{"sleep_ms":60000}])", 600, true);
  auto began = std::chrono::steady_clock::now();
  // Calls the function directly because the fixture's own sink collects and never throws. The
  // exception leaves the run loop, and the destructor of StreamThreads then stops the group
  // without any grace, reaps the child and joins the threads.
  EXPECT_THROW(run_claude_code(
                   p, "hello", [](std::string_view) { throw std::runtime_error("the sink is full"); },
                   default_clock()),
               std::runtime_error);
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  auto servers = pids_in(records(), "server-");
  // Shows that the server did start; without this, the check that it is over could pass with
  // nothing to look at.
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(process_is_over(servers[0]));
}

TEST_F(ClaudeRunTest, TimeLimitStopsTheWholeGroupAndStillReadsTheResult) {
  // The record is written before the tool turns deaf to SIGTERM and sleeps, so it has long been
  // read when the limit of 1 s comes. The run then still needs the stop's grace of 2 s before it
  // kills.
  auto p = plan("[" + line_step(kResult) + R"(,{"ignore_term":true},{"servers":true},{"sleep_ms":60000}])", 1,
                true);
  auto began = std::chrono::steady_clock::now();
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_EQ(report->outcome, RunOutcome(RunTimedOut{1}));
  EXPECT_EQ(report->result, "the answer");
  // The outcome and the error flag are separate: the limit sets the outcome, while the flag comes
  // from the record, which says is_error false.
  EXPECT_FALSE(report->is_error);
  ASSERT_TRUE(report->usage);
  EXPECT_EQ(report->usage->num_turns, 2u);
  // One mark from the tool and one from the server: both were asked to end before they were
  // killed.
  EXPECT_EQ(count_entries(records(), "term-"), 1);
  EXPECT_EQ(count_entries(records(), "server-term-"), 1);
  auto servers = pids_in(records(), "server-");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(process_is_over(servers[0]));
}

// Without a record the report is returned before usage is read, so usage stays empty rather than
// zero, and the flag is true. The outcome still names the limit instead of a failure text.
TEST_F(ClaudeRunTest, ATimeLimitWithoutResultIsTimedOut) {
  auto p = plan(R"([{"sleep_ms":60000}])", 1);
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->outcome, RunOutcome(RunTimedOut{1}));
  EXPECT_TRUE(report->is_error);
  EXPECT_FALSE(report->usage);
}

TEST_F(ClaudeRunTest, AHugeTimeLimitNeverEndsTheRunEarly) {
  struct Case {
    std::string name;
    std::uint64_t secs;
    std::chrono::nanoseconds clock_at;  // 0: the system's clock
  };
  // Five seconds before the last time point, a limit of 30 s would run 25 s past the end. A plain
  // addition would overflow, and a deadline in the past would end the run at once; deadline_after
  // gives the last time point instead.
  const auto near_end = std::chrono::nanoseconds::max() - std::chrono::seconds(5);
  // The second limit fits 64 bits as seconds but not as nanoseconds: 10'000'000'000 s are 10^19
  // ns, while a signed 64-bit count ends near 9.22 * 10^18.
  const std::vector<Case> cases = {
      {"the largest limit", std::numeric_limits<std::uint64_t>::max(), {}},
      {"just past the clock's range in seconds", 10'000'000'000ULL, {}},
      {"a limit reaching past a clock near its end", 30, near_end},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing advances this clock during the run, so in the last case the deadline is never
    // reached and the run can only end through the tool's exit.
    ManualClock manual;
    manual.advance(c.clock_at);
    const Clock& clock = c.clock_at.count() == 0 ? default_clock() : manual;
    auto p = plan("[" + line_step(kResult) + "]", c.secs);
    auto report = run(p, "hello", clock);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->outcome, RunOutcome(RunFinished{}));
    EXPECT_EQ(report->result, "the answer");
  }
}

TEST_F(ClaudeRunTest, AToolServerLeftBehindIsStoppedWithoutWaitingForIt) {
  // The script ends right after the record, so the tool exits by itself while the server lives on.
  // Having to stop the server must not turn the finished run into one that timed out.
  auto p = plan("[{\"servers\":true}," + line_step(kResult) + "]", 600, true);
  auto began = std::chrono::steady_clock::now();
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  // The server ignores SIGTERM and holds the output open: the run ends at
  // the stop's grace, far below the 600 s limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60));
  EXPECT_EQ(report->outcome, RunOutcome(RunFinished{}));
  auto servers = pids_in(records(), "server-");
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_TRUE(process_is_over(servers[0]));
}

// Whether it left through its own session or lost its parent at once, a
// helper is stopped with the run, at the limit and after a normal end.
TEST_F(ClaudeRunTest, AHelperThatLeftTheGroupNeverOutlivesTheRun) {
  struct Case {
    std::string name;
    std::string steps;
    std::uint64_t secs;
    RunOutcome outcome;
    int within_secs;  // the limit, the stop's grace, the readers' grace and room for a busy machine
  };
  // The bound is 13 s where the limit of 1 s has to pass first and 12 s where the tool ends by
  // itself. Both stay well below the 30 s for which a helper would keep the output open.
  const std::vector<Case> cases = {
      {"the tool still runs at the limit",
       R"([{"setsid_sleeper":true},)" + line_step(kResult) + R"(,{"sleep_ms":60000}])", 1, RunTimedOut{1},
       13},
      {"the tool exited and left it behind", R"([{"setsid_sleeper":true},)" + line_step(kResult) + "]", 600,
       RunFinished{}, 12},
      {"a double-forked helper at the limit",
       R"([{"double_forked_sleeper":true},)" + line_step(kResult) + R"(,{"sleep_ms":60000}])", 1,
       RunTimedOut{1}, 13},
      {"a double-forked helper after a normal end",
       R"([{"double_forked_sleeper":true},)" + line_step(kResult) + "]", 600, RunFinished{}, 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise the helper of the round before would be found too and the count of one would fail.
    // The plan creates the folder again.
    fs::remove_all(records());
    auto p = plan(c.steps, c.secs);
    auto began = std::chrono::steady_clock::now();
    auto report = run(p);
    // Taken right after the run, so that looking through the folder does not count towards the
    // bound.
    auto took = std::chrono::steady_clock::now() - began;
    auto helpers = pids_in(records(), "sleeper-");
    ASSERT_EQ(helpers.size(), 1u);
    // The helper would hold the output for 30 s.
    EXPECT_LT(took, std::chrono::seconds(c.within_secs));
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->outcome, c.outcome);
    EXPECT_EQ(report->result, "the answer");
    EXPECT_TRUE(process_is_over(helpers[0]));
    ::kill(helpers[0], SIGKILL);
  }
}

TEST_F(ClaudeRunTest, ABadLineIsDrainedUntilTheLimit) {
  // The bytes ff and 0a make a line that is not UTF-8, after which no line is sent on. The 50 MiB
  // that follow are far more than a pipe holds, so the tool gets to "wrote-all" only if the reader
  // goes on emptying the pipe.
  auto p = plan(R"([{"hex":"ff0a"},{"fill":52428800},{"touch":"wrote-all"},{"sleep_ms":60000}])", 2);
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_EQ(report->outcome, RunOutcome(RunTimedOut{2}));
  EXPECT_TRUE(fs::exists(records() / "wrote-all"));
  EXPECT_TRUE(lines_.empty());
}

TEST_F(ClaudeRunTest, APromptRefusedIsNamedOnlyWithoutAResult) {
  // One MiB is more than a pipe takes by default, so the writer cannot finish before the tool has
  // closed its input, and the write fails with EPIPE.
  std::string prompt(1 << 20, 'p');
  {
    auto p = plan(R"([{"sleep_ms":200},{"exit":1}])");
    // Overwrites the script that the plan has just written, because the plan takes only steps and
    // "close_stdin" stands beside them. This has to come after the call to plan and before the
    // run.
    write_text(records() / "script.json", R"({"close_stdin":true,"steps":[{"sleep_ms":200},{"exit":1}]})");
    auto report = run(p, prompt);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(
        report->outcome,
        RunOutcome(RunFailed{"Claude Code ended without a result (exit 1); the prompt could not be handed "
                             "over: Broken pipe"}));
  }
  {
    auto p = plan("[]");
    write_text(records() / "script.json",
               "{\"close_stdin\":true,\"steps\":[{\"sleep_ms\":200}," + line_step(kResult) + "]}");
    auto report = run(p, prompt);
    ASSERT_TRUE(report) << report.error().text;
    // The same refusal as above, but with a record: the prompt's error is used only when the text
    // for a missing result is built.
    EXPECT_EQ(report->outcome, RunOutcome(RunFinished{}));
  }
}

TEST_F(ClaudeRunTest, ErrorOutputKeepsItsFirst64KiBOnACharacter) {
  // 1 + 2k bytes: the cut at 65536 splits an "é".
  auto p = plan(R"([{"stderr":"x"},{"stderr_fill":{"bytes":102400,"text":"é"}},{"exit":1}])");
  // The "x" moves each "é" to an odd offset: 1 + 2 * 32767 = 65535 bytes are whole characters, and
  // byte 65536 is the first half of the next. collect_stderr drops that half; if it stayed, the
  // text would not be valid UTF-8 and nothing at all would be reported.
  auto report = run(p);
  ASSERT_TRUE(report) << report.error().text;
  const auto* failed = std::get_if<RunFailed>(&report->outcome);
  ASSERT_NE(failed, nullptr);
  std::string expected = "Claude Code ended without a result (exit 1): x";
  // The "x" is the first of the 1000 characters kept, which leaves 999. The limit counts
  // characters, not bytes.
  for (int i = 0; i < 999; ++i) expected += "é";
  EXPECT_EQ(failed->text, expected);
}

// A start that fails names what failed, and whether the tool is the cause.
TEST_F(ClaudeRunTest, AStartThatFailsNamesWhatFailed) {
  TempDir empty;
  struct Case {
    std::string name;
    std::string path;
    bool no_descriptors;
    RunStartError::Cause cause;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"no tool on the path", empty.path().string(), false, RunStartError::Cause::tool,
       "cannot start claude: No such file or directory"},
      // One descriptor left: a pipe takes two.
      {"no descriptors left for the pipes", kStandinBin, true, RunStartError::Cause::runner,
       "cannot start claude: the run could not be set up: Too many open files"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = plan("[]", 30, false, c.path);
    // Put in place only after the plan, which has to write files itself, and lifted straight after
    // the run, so that neither the assertions nor the next round run short of descriptors.
    std::optional<testing::OpenFilesLeft> limit;
    if (c.no_descriptors) limit.emplace(1);
    auto report = run(p);
    limit.reset();
    ASSERT_FALSE(report);
    EXPECT_EQ(report.error().cause, c.cause);
    EXPECT_EQ(report.error().text, c.text);
  }
}

// The OOM killer may end the reaper mid-run: all it watched over is still
// stopped with the run, a helper that left the group and lost its parent's
// reaper included, and the end is this program's failure, not the tool's.
TEST_F(ClaudeRunTest, NothingOfTheRunOutlivesAKilledReaper) {
  auto p = plan(R"([{"setsid_sleeper":true},{"sleep_ms":60000}])", 600);
  pid_t reaper = -1;
  // The run blocks this thread, so the kill has to come from another one. The thread is joined
  // before any assertion can leave the test, as destroying a running std::thread ends the program,
  // and before its result is read, so that no lock is needed.
  std::thread killer([&] { reaper = testing::kill_the_reaper_over_helper(records()); });
  auto report = run(p);
  killer.join();
  ASSERT_GT(reaper, 0);
  ASSERT_TRUE(report) << report.error().text;
  EXPECT_TRUE(report->is_error);
  const auto* failed = std::get_if<RunFailed>(&report->outcome);
  ASSERT_NE(failed, nullptr);
  // Compared with the text itself, not with kWatcherDiedText, so that a change to the wording is
  // noticed here.
  EXPECT_EQ(failed->text, "the run's watcher ended unexpectedly");
  auto helpers = pids_in(records(), "sleeper-");
  auto tools = pids_in(records(), "record-");
  ASSERT_EQ(helpers.size(), 1u);
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_TRUE(process_is_over(helpers[0]));
  EXPECT_TRUE(process_is_over(tools[0]));
  ::kill(helpers[0], SIGKILL);
  ::kill(tools[0], SIGKILL);
}

// The processes, zombies aside, whose environment holds `entry` (as ps
// and /proc/*/environ show what is left of a run).
std::vector<pid_t> processes_carrying(const std::string& entry) {
  // Goes through /proc with error codes rather than exceptions, since processes may come and go
  // meanwhile. The result is only a snapshot: a process started after its place in the listing was
  // passed is not in it, so callers ask repeatedly.
  std::vector<pid_t> out;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only the folders of processes have names made of digits alone; others, such as "self" or
    // "sys", are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string environment = read_text(it->path() / "environ");
    bool found = false;
    for (std::size_t start = 0; start < environment.size() && !found;) {
      // The entries in environ are separated by NUL bytes. Each is compared whole, so looking for
      // "A=/tmp/x" does not find a process that carries "A=/tmp/xy".
      std::size_t stop = environment.find('\0', start);
      if (stop == std::string::npos) stop = environment.size();
      found = environment.compare(start, stop - start, entry) == 0;
      start = stop + 1;
    }
    if (!found) continue;
    const std::string stat = read_text(it->path() / "stat");
    // The state letter follows the command name in parentheses, and that name may itself contain a
    // ")". In "12 (a) b) Z 1" only the last one closes the name, and the letter stands two
    // characters after it.
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// Helpers that ignore SIGTERM: one in a session of its own, one that lost
// its parent at once, and a chain that hops from process to process (each
// starts the next in a new session and exits; "slow" waits a moment first)
// until "stop" is in the records.
std::string forking_helpers(const fs::path& records, bool slow) {
  const fs::path hop = records / "hop.sh";
  const fs::path stop = records / "stop";
  // Ignored signals stay ignored in the processes a shell starts, so the sleeps are deaf to them
  // as well. The script looks for "stop" before it starts the next copy, which is what lets the
  // chain be ended. Its streams go to /dev/null, so it does not hold the run's output open.
  write_text(hop, "trap '' TERM HUP INT\n[ -e " + stop.string() + " ] && exit 0\n" +
                      (slow ? "/bin/sleep 0.05\n" : "") + "/bin/sh " + hop.string() +
                      " </dev/null >/dev/null 2>&1 &\nexit 0\n");
  // In the second helper the outer shell puts the inner one in the background and exits, which is
  // how the sleeper loses its parent. The lengths 1000 and 1001, and 1002 for the tool, tell the
  // sleepers apart in a command line.
  return "/usr/bin/setsid /bin/sh -c \"trap '' TERM HUP INT; exec /bin/sleep 1000\" </dev/null >/dev/null "
         "2>&1 &\n"
         "/bin/sh -c \"/bin/sh -c \\\"trap '' TERM HUP INT; exec /bin/sleep 1001\\\" </dev/null >/dev/null "
         "2>&1 &\"\n"
         "/usr/bin/setsid /bin/sh " +
         hop.string() + " </dev/null >/dev/null 2>&1 &";
}

// Expects nothing to carry `entry` after up to 10 s for killed processes
// to die; then ends for good what is left (the chain stops once "stop" is
// in the records).
void expect_nothing_left(const std::string& entry, const fs::path& records) {
  auto left = processes_carrying(entry);
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    left = processes_carrying(entry);
  }
  // The message is built only when the check fails, so left[0] is not read from an empty list.
  EXPECT_TRUE(left.empty()) << left.size() << " left, first " << left[0] << ": "
                            << read_text("/proc/" + std::to_string(left[0]) + "/cmdline");
  // Has to come before the killing: a chain that still hops could start its next process between
  // the listing and the signal, and so stay ahead of the loop.
  write_text(records / "stop", "");
  for (int i = 0; i < 1000 && !left.empty(); ++i) {
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Listed anew in each round, as ids from the round before may be gone and the chain may have
    // moved to another process.
    left = processes_carrying(entry);
  }
}

// Killed while helpers of every kind run, the reaper still leaves nothing:
// the runner stops all that carries the run's mark.
TEST_F(ClaudeRunTest, NothingOfTheRunOutlivesAKilledReaperWhateverItsHelpersDo) {
  // Must match, letter for letter, the entry that the fixture's plan puts into the environment.
  const std::string entry = "XDG_NOLVANE_STANDIN=" + records().string();
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "a slow chain" : "a fast chain");
    // Also needed for the marks: an old "ready" would make the thread act on the id of the tool
    // before, and an old "stop" would end the chain at its first step.
    fs::remove_all(records());
    auto p = shell_tool_plan(forking_helpers(records(), slow), 600);
    pid_t reaper = -1;
    std::size_t seen = 0;
    std::thread killer([&] {
      // Waits up to 6000 * 10 ms = 60 s. If the tool never gets ready, the thread returns with the
      // id still at -1 and the assertion after the run fails.
      for (int i = 0; i < 6000 && !fs::exists(records() / "ready"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (!fs::exists(records() / "ready")) return;
      // The tool runs directly under the reaper, so its parent is the process to kill. The command
      // line is checked first, so that a wrong parent, such as process 1 or this test, is never
      // sent the signal.
      const pid_t found = testing::parent_of(static_cast<pid_t>(std::stol(read_text(records() / "tool"))));
      const std::string command = read_text("/proc/" + std::to_string(found) + "/cmdline");
      if (found <= 1 || command.find(kReaperMode) == std::string::npos) return;
      // Counted before the kill, as afterwards the processes are already being stopped.
      seen = processes_carrying(entry).size();
      ::kill(found, SIGKILL);
      reaper = found;
    });
    auto report = run(p);
    killer.join();
    ASSERT_GT(reaper, 0);
    // The reaper, the tool, the two sleepers and the chain were there to see.
    EXPECT_GE(seen, 3u);
    ASSERT_TRUE(report) << report.error().text;
    const auto* failed = std::get_if<RunFailed>(&report->outcome);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->text, "the run's watcher ended unexpectedly");
    expect_nothing_left(entry, records());
  }
}

// At the time limit, the tool still running, helpers of every kind are
// stopped with it.
TEST_F(ClaudeRunTest, NothingOfTheRunOutlivesTheTimeLimitWhileAHelperForks) {
  const std::string entry = "XDG_NOLVANE_STANDIN=" + records().string();
  for (const bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "a slow chain" : "a fast chain");
    fs::remove_all(records());
    // The reaper is left alone here, so this covers the ordinary stop: after 1 s the tool is still
    // asleep and the chain may be between two processes at that very moment.
    auto p = shell_tool_plan(forking_helpers(records(), slow), 1);
    auto report = run(p);
    ASSERT_TRUE(report) << report.error().text;
    EXPECT_EQ(report->outcome, RunOutcome(RunTimedOut{1}));
    expect_nothing_left(entry, records());
  }
}

TEST_F(ClaudeRunTest, TwoRunsAtOnceGetTwoRunFoldersAndLeaveNone) {
  {
    // Both plans share the runs folder and the records, and write the same script, so it does not
    // matter which is read first. What must differ is the folder that each run gets.
    auto a = plan("[" + line_step(kResult) + "]");
    auto b = plan("[" + line_step(kResult) + "]");
    EXPECT_NE(a.run_folder, b.run_folder);
    EXPECT_EQ(count_entries(dir_.path() / "runs", "run-"), 2);
    // Uses a sink of its own, because the fixture's run writes to a list without a lock. The
    // thread refers to the plan and has to be joined before the block ends.
    std::thread other([&] { EXPECT_TRUE(run_claude_code(b, "x", [](std::string_view) {})); });
    EXPECT_TRUE(run(a));
    other.join();
  }
  // The folders last as long as their plans: they are counted as two while both live and are gone
  // once the block has ended.
  EXPECT_EQ(count_entries(dir_.path() / "runs", "run-"), 0);
}

// The missing keys are compared in order, since they appear in that order in the warning shown to
// the user.
struct UsageCase {
  std::string name;
  std::string record;
  bool count_cost;
  RunUsage usage;
  std::vector<std::string> missing;
};

TEST(ReadRunUsage, ReadsEitherCountsAndNamesWhatIsMissing) {
  // A missing count is left at 0 and named, so the sums stay usable: input tokens are 1 + 2 = 3,
  // while output tokens are 3 from "a" alone and "b" is named. A cost of 0 differs from no cost,
  // and without cost counting the record's cost of 2 is neither read nor missed.
  const std::vector<UsageCase> cases = {
      {"empty modelUsage wins over usage",
       R"({"modelUsage":{},"usage":{"input_tokens":9},"num_turns":1,)"
       R"("duration_ms":2,"total_cost_usd":0})",
       true,
       {.cost_usd = 0.0, .num_turns = 1, .duration_ms = 2},
       {}},
      {"two models summed, one lacking outputTokens",
       R"({"modelUsage":{"b":{"inputTokens":1,"cacheReadInputTokens":1,"cacheCreationInputTokens":1},)"
       R"("a":{"inputTokens":2,"outputTokens":3,"cacheReadInputTokens":1,"cacheCreationInputTokens":1}},)"
       R"("num_turns":1,"duration_ms":1})",
       false,
       {.input_tokens = 3,
        .output_tokens = 3,
        .cache_read_input_tokens = 2,
        .cache_creation_input_tokens = 2,
        .num_turns = 1,
        .duration_ms = 1},
       {"modelUsage.b.outputTokens"}},
      {"everything missing, cost counted",
       "{}",
       true,
       {},
       {"usage.input_tokens", "usage.output_tokens", "usage.cache_read_input_tokens",
        "usage.cache_creation_input_tokens", "num_turns", "duration_ms", "total_cost_usd"}},
      {"negative and fractional counts are missing",
       R"({"usage":{"input_tokens":-1,"output_tokens":1.5,"cache_read_input_tokens":1,)"
       R"("cache_creation_input_tokens":1},"num_turns":1,"duration_ms":1,"total_cost_usd":2})",
       false,
       {.cache_read_input_tokens = 1, .cache_creation_input_tokens = 1, .num_turns = 1, .duration_ms = 1},
       {"usage.input_tokens", "usage.output_tokens"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The parsed value lasts only to the end of this statement, which is enough because the pair
    // returned holds its own numbers and strings.
    auto [usage, missing] = read_run_usage(*json::parse(c.record), c.count_cost);
    EXPECT_EQ(usage, c.usage);
    EXPECT_EQ(missing, c.missing);
  }
}

}  // namespace
}  // namespace nolvane::agent_run
