#include "app/agents/claude_plugin.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <sstream>
#include <thread>

#include "agent-run/process.h"
#include "agent-run/test_support.h"
#include "app/agents/claude_version.h"
#include "app/agents/session_server.h"
#include "app/test_support.h"
#include "base/json.h"
#include "core/store/test_support.h"

namespace nolvane::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist reads as an empty text, so a missing record and an empty one look the
// same to the tests.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary and closes at the end of the statement, so the text is on disk when
// this returns. A file that exists is truncated in place and keeps its mode; the case of the older
// tool server relies on that.
void write_file(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing::ScopedEnv;

class ClaudePluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_NOLVANE_STANDIN", records().c_str(), 1);
    fs::create_directories(records());
    write_file(session(), "#!/bin/true\n");
  }
  void TearDown() override { ::unsetenv("XDG_NOLVANE_STANDIN"); }

  fs::path records() const { return dir_.path() / "records"; }
  // Stands for this program's file.
  fs::path session() const { return dir_.path() / "app" / "nolvane"; }
  fs::path profile() const { return dir_.path() / "profile"; }
  // One line for each plug-in command in the order they ran, such as "marketplace\ninstall\n";
  // empty when the tool was never started.
  std::string calls() const { return file_text(records() / "plugin-calls"); }

  core::store::testing::TempDir dir_;
  TaskPools pools_{1};
  // Set while the fixture is built and put back when it is destroyed. A test that needs another
  // PATH sets a second one inside its body, which ends before this one does.
  ScopedEnv path_{"PATH", NOLVANE_STANDIN_BIN};
};

// Each case scripts at most one of the tool's commands; the others succeed. Besides the answer,
// the recorded calls show how far the sequence went.
TEST_F(ClaudePluginTest, InstallAndRemoveAnswers) {
  struct Case {
    std::string name;
    std::string script;  // file name, then its text
    std::string text;
    bool install;
    std::string answer;
    std::string calls;
  };
  // One character over the limit of the summary, so the cut to 300 shows.
  const std::string long_output(301, 'a');
  // The refused registration lists "marketplace" alone, which shows that the install is not tried
  // after it. Exit 130 is what a shell reports for a program ended by signal 2, but here it is a
  // plain exit code and must be shown as such. The hanging install has no exit code, yet keeps the
  // output it wrote before it was stopped.
  const std::vector<Case> cases = {
      {"installed", "", "", true, "Installed: Claude Code can now start the nolvane session tool.",
       "marketplace\ninstall\n"},
      {"silent marketplace refusal", "plugin-marketplace.json", R"({"exit":1})", true,
       "Claude Code refused (1): Claude Code failed without saying why", "marketplace\n"},
      {"already installed in any case", "plugin-install.json", R"({"output":"ALREADY Installed"})", true,
       "Already installed: Claude Code has the nolvane plugin.", "marketplace\ninstall\n"},
      {"a long refusal is cut", "plugin-install.json", "{\"output\":\"" + long_output + "\",\"exit\":3}",
       true, "Claude Code refused (3): " + long_output.substr(0, 300), "marketplace\ninstall\n"},
      {"an exit status above 128 is an exit code", "plugin-install.json", R"({"output":"no","exit":130})",
       true, "Claude Code refused (130): no", "marketplace\ninstall\n"},
      {"a hanging install is stopped", "plugin-install.json", R"({"output":"working","hang":true})", true,
       "Claude Code refused (no exit code): working", "marketplace\ninstall\n"},
      {"removed", "", "", false, "Removed: Claude Code no longer has the nolvane plugin.", "uninstall\n"},
      {"not installed", "plugin-uninstall.json", R"({"output":"No such plugin"})", false,
       "The nolvane plugin was not installed in Claude Code.", "uninstall\n"},
      {"not installed, refused with exit 1 as Claude Code 2.1 does", "plugin-uninstall.json",
       R"({"not_installed":true})", false, "The nolvane plugin was not installed in Claude Code.",
       "uninstall\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the script and the notes of the case before. The profile stays, so installs after
    // the first find the copy already written.
    fs::remove_all(records());
    fs::create_directories(records());
    if (!c.script.empty()) write_file(records() / c.script, c.text);
    // The two seconds are used up in the hanging case alone; the other runs end by themselves.
    auto answer =
        c.install ? install_for_claude_code(pools_, profile(), 2s) : remove_from_claude_code(pools_, 2s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    EXPECT_EQ(calls(), c.calls);
    EXPECT_EQ(file_text(records() / "plugin-stdin"), "/dev/null");
  }
}

TEST_F(ClaudePluginTest, NoToolOnThePath) {
  core::store::testing::TempDir empty;
  ScopedEnv path("PATH", empty.path().c_str());
  auto installed = install_for_claude_code(pools_, profile(), 2s);
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_EQ(*installed, "Claude Code not found on this computer. Install Claude Code, then try again.");
  // The folder is written before the tool is looked for, so the copy is there although the install
  // got nowhere.
  EXPECT_TRUE(fs::exists(profile() / "claude-plugin" / ".claude-plugin" / "plugin.json"));
  EXPECT_EQ(remove_from_claude_code(pools_, 2s), "Claude Code not found on this computer.");
}

// When this program cannot set the run up, the answer says so and does not
// blame Claude Code.
TEST_F(ClaudePluginTest, AStartThatFailsInThisProgramSaysSo) {
  for (const bool install : {true, false}) {
    SCOPED_TRACE(install ? "install" : "remove");
    // Without this an earlier copy could be found complete; the install has to write its files
    // while descriptors are short.
    fs::remove_all(profile());
    // Optional so that the limit can be lifted before the checks, which open files themselves.
    // With 7 as the lowest free descriptor the limit becomes 10, which leaves 7, 8 and 9: the
    // first pipe takes 7 and 8, and the second needs two but finds only 9.
    std::optional<agent_run::testing::OpenFilesLeft> limit;
    // Three descriptors left: the plug-in's files are written one by one,
    // the first pipe takes two and the second finds one.
    limit.emplace(3);
    auto answer =
        install ? install_for_claude_code(pools_, profile(), 2s) : remove_from_claude_code(pools_, 2s);
    limit.reset();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, "the run could not be set up: Too many open files");
    // No record at all means that the failure came before the tool was started.
    EXPECT_FALSE(fs::exists(records() / "plugin-calls"));
  }
}

using agent_run::testing::process_is_over;

// Each case leaves a helper that signals to the process group do not reach, and checks that it is
// gone once the command has answered. Helpers that move to a session of their own have left the
// group; double-forked ones have also lost the parent that started them.
TEST_F(ClaudePluginTest, AHelperThatLeftTheGroupNeverOutlivesTheCommand) {
  struct Case {
    std::string name;
    std::string script;
    std::string answer;
    bool kill_reaper = false;  // as the OOM killer might, once the helper runs
  };
  // Two cases pair a helper with a tool that hangs until the limit, and two with a tool that ends
  // normally, because the stop takes a different grace for each. In the last case the reaper dies
  // by SIGKILL, so the run ends by a signal and has no exit code; the tool wrote nothing, hence
  // the text for an empty output.
  const std::vector<Case> cases = {
      {"the tool still runs at the limit", R"({"output":"working","setsid_sleeper":true,"hang":true})",
       "Claude Code refused (no exit code): working"},
      {"the tool ended and left it behind", R"({"setsid_sleeper":true})",
       "Removed: Claude Code no longer has the nolvane plugin."},
      {"a double-forked helper at the limit",
       R"({"output":"working","double_forked_sleeper":true,"hang":true})",
       "Claude Code refused (no exit code): working"},
      {"a double-forked helper after a normal end", R"({"double_forked_sleeper":true})",
       "Removed: Claude Code no longer has the nolvane plugin."},
      {"the reaper killed while the tool still runs", R"({"setsid_sleeper":true,"hang":true})",
       "Claude Code refused (no exit code): Claude Code failed without saying why", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(records());
    fs::create_directories(records());
    write_file(records() / "plugin-uninstall.json", c.script);
    auto began = std::chrono::steady_clock::now();
    pid_t reaper = -1;
    // A thread of its own, because the removal below blocks until the run is over while the reaper
    // has to be killed in the middle of it.
    std::thread killer([&] {
      if (c.kill_reaper) reaper = agent_run::testing::kill_the_reaper_over_helper(records());
    });
    // With the reaper killed the limit is far above the 14 seconds allowed below, so the run must
    // end because the reaper died and not because time ran out.
    auto answer = remove_from_claude_code(pools_, c.kill_reaper ? 60s : 2s);
    // `reaper` is written by the thread and may be read only after this join.
    killer.join();
    if (c.kill_reaper) {
      EXPECT_GT(reaper, 0);
    }
    // The helper would hold the output for 30 s; the limit, the stop's grace
    // and the readers' grace come to 5 s.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 14s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, c.answer);
    // The helper notes itself as a file "sleeper-{pid}"; the eight characters cut off are that
    // prefix.
    std::vector<pid_t> helpers;
    for (const auto& entry : fs::directory_iterator(records())) {
      auto name = entry.path().filename().string();
      if (name.starts_with("sleeper-")) helpers.push_back(static_cast<pid_t>(std::stol(name.substr(8))));
    }
    // Without a helper the case would prove nothing, and the checks that follow need its pid.
    ASSERT_EQ(helpers.size(), 1u);
    EXPECT_TRUE(process_is_over(helpers[0]));
    ::kill(helpers[0], SIGKILL);
  }
}

TEST_F(ClaudePluginTest, ARefusalOfAnOldToolSaysItIsTooOld) {
  // The version is remembered for the whole process. It is dropped on entry, so that an earlier
  // test's version is not used, and on exit, so that the 2.0.5 of this test does not reach a later
  // one, even when an assertion returns early.
  struct Forget {
    Forget() { forget_claude_code_version(); }
    ~Forget() { forget_claude_code_version(); }
  } forget;
  write_file(records() / "version", "2.0.5");
  write_file(records() / "plugin-install.json", R"({"output":"error: unknown command","exit":1})");
  // The second refusal must give the same sentence from the remembered version; the single line in
  // "version-calls" below proves that the tool was not asked again.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto answer = install_for_claude_code(pools_, profile(), 2s);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer,
              "Claude Code refused (1): error: unknown command. Claude Code 2.0.5 is too old; nolvane needs "
              "2.1.248 or later");
  }
  // Read once per program run.
  EXPECT_EQ(file_text(records() / "version-calls"), "--version\n");
}

// A failed read is not tried again on every refusal: only once the
// program file found on PATH is another, or ten minutes later.
TEST_F(ClaudePluginTest, AFailedVersionReadIsKeptForAWhileOrUntilTheToolChanges) {
  struct Forget {
    Forget() { forget_claude_code_version(); }
    ~Forget() { forget_claude_code_version(); }
  } forget;
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  fs::copy_file(fs::path(NOLVANE_STANDIN_BIN) / "claude", bin / "claude");
  ScopedEnv path{"PATH", bin.string()};
  write_file(records() / "version-exit", "1");
  // Time moves only through advance, so the ten minutes pass without waiting.
  ManualClock clock;
  struct Step {
    std::string name;
    std::function<void()> before;
    std::size_t calls;
  };
  // `calls` counts the reads since the start of the test. In minutes: the first read fails at 0
  // and is kept at 9, where the changed file causes the second. That one is kept at 10 and is 11
  // minutes old at 20, so the third runs. The fourth runs at 30, exactly ten minutes later, and
  // works; at 90 it is still kept, as a version that was read does not expire.
  const std::vector<Step> steps = {
      {"the first read runs the tool", [] {}, 1},
      {"a failure is kept", [&] { clock.advance(9min); }, 1},
      {"a changed program file is read again",
       [&] { fs::last_write_time(bin / "claude", fs::last_write_time(bin / "claude") + 1s); }, 2},
      {"and its failure kept", [&] { clock.advance(1min); }, 2},
      {"a failure is tried again after ten minutes", [&] { clock.advance(10min); }, 3},
      {"a read that worked",
       [&] {
         fs::remove(records() / "version-exit");
         clock.advance(10min);
       },
       4},
      {"is kept past ten minutes", [&] { clock.advance(60min); }, 4},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.before();
    // A failed read says nothing about the age, so the refusal stays without that sentence; the
    // version read in the later steps is new enough to give none either.
    EXPECT_EQ(installed_claude_code_too_old(clock), std::nullopt);
    std::string calls = file_text(records() / "version-calls");
    // Each start of the tool for its version adds one line to the record.
    EXPECT_EQ(static_cast<std::size_t>(std::count(calls.begin(), calls.end(), '\n')), step.calls);
  }
}

TEST(ClaudeCodeTooOldText, ReadsTheVersionLine) {
  // The parts compare as numbers: 2.1.1000 is later than 2.1.248 and 10.0.0 later than 2.1.248,
  // though as text both would sort before it. 2.1.247 and 2.1.248 mark the border. An output
  // without three numbers, such as "2.0 (Claude Code)" or an error message, gives no sentence
  // rather than a guess.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"2.0.5 (Claude Code)", "Claude Code 2.0.5 is too old; nolvane needs 2.1.248 or later"},
      {"2.1.247 (Claude Code)\n", "Claude Code 2.1.247 is too old; nolvane needs 2.1.248 or later"},
      {"1.0.128", "Claude Code 1.0.128 is too old; nolvane needs 2.1.248 or later"},
      {"2.1.248 (Claude Code)", std::nullopt},
      {"2.1.1000 (Claude Code)", std::nullopt},
      {"2.2.0", std::nullopt},
      {"10.0.0 (Claude Code)", std::nullopt},
      {"2.1.300-beta.1 (Claude Code)", std::nullopt},
      {"2.0 (Claude Code)", std::nullopt},
      {"error: unknown option '--version'", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [output, text] : cases) {
    SCOPED_TRACE(output);
    EXPECT_EQ(claude_code_too_old_text(output), text);
  }
}

TEST_F(ClaudePluginTest, TheCopyStartsItsOwnToolServer) {
  const fs::path copy = profile() / "claude-plugin";
  ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), session_server_program(), copy));
  std::string text = file_text(copy / ".claude-plugin" / "plugin.json");
  auto manifest = json::parse(text);
  ASSERT_TRUE(manifest);
  const json::Value* server = manifest->find("mcpServers")->find("nolvane");
  // The manifest must name the program inside the copy by its full path, whatever command the
  // built-in text has.
  EXPECT_EQ(*server->find("command")->if_string(), (copy / kSessionServerFile).string());
  EXPECT_EQ(*server->find("args"), json::Value(json::Array{}));
  EXPECT_EQ(*manifest->find("name")->if_string(), "nolvane");
  // The file holds exactly the writer's own form. The comparison with an existing copy is byte by
  // byte, so writing the same manifest twice has to give the same text.
  EXPECT_EQ(text, json::write_pretty(*manifest));
  EXPECT_TRUE(fs::exists(copy / ".claude-plugin" / "marketplace.json"));
  const auto program = session_server_program();
  EXPECT_EQ(file_text(copy / kSessionServerFile), std::string(program.begin(), program.end()));
  EXPECT_EQ(fs::status(copy / kSessionServerFile).permissions() & fs::perms::all, fs::perms::owner_all);
}

// The copy is rewritten whenever it differs from what this program carries,
// and only then.
TEST_F(ClaudePluginTest, TheCopyIsRewrittenWhenItDiffers) {
  const fs::path copy = profile() / "claude-plugin";
  const fs::path manifest = copy / ".claude-plugin" / "plugin.json";
  const fs::path program = copy / kSessionServerFile;
  const auto server = session_server_program();
  ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), server, copy));
  const std::string written = file_text(manifest);
  struct Case {
    std::string name;
    std::function<void()> change;
    bool rewritten;
  };
  const fs::path other = dir_.path() / "other";
  // The target of the link in one of the cases. It has the manifest's exact text, so that the link
  // itself is the only difference.
  write_file(other, written);
  // Each case starts from a complete copy, because the write at the end of the case before has
  // restored it. The changes cover text, an additional file, a missing file, the kind of a file
  // and its mode; the last one leaves the program's text alone and takes away its right to run.
  const std::vector<Case> cases = {
      {"as written", [] {}, false},
      {"an edited manifest", [&] { write_file(manifest, "{}"); }, true},
      {"a file more", [&] { write_file(copy / "extra", "x"); }, true},
      {"a file less", [&] { fs::remove(copy / ".claude-plugin" / "marketplace.json"); }, true},
      {"a link to the same text in place of the manifest",
       [&] {
         fs::remove(manifest);
         fs::create_symlink(other, manifest);
       },
       true},
      {"an older tool server", [&] { write_file(program, "#!/bin/true\n"); }, true},
      {"a tool server that cannot run", [&] { fs::permissions(program, fs::perms::owner_read); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An old time on the manifest stays only where the copy was left alone.
    const auto old_time = fs::file_time_type::clock::now() - 24h;
    // Set before the change, so that a case which edits or replaces the manifest works on the aged
    // file.
    fs::last_write_time(manifest, old_time);
    c.change();
    ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), server, copy));
    // The manifest's time speaks for the whole folder, since a rewrite replaces every file and not
    // just the one that differs.
    EXPECT_EQ(fs::last_write_time(manifest) == old_time, !c.rewritten);
    EXPECT_EQ(file_text(manifest), written);
    EXPECT_FALSE(fs::is_symlink(manifest));
    EXPECT_FALSE(fs::exists(copy / "extra"));
    EXPECT_TRUE(fs::exists(copy / ".claude-plugin" / "marketplace.json"));
    // The link must be replaced, not written through or followed, so the file it led to is still
    // there with its text.
    EXPECT_EQ(file_text(other), written);
    EXPECT_EQ(file_text(program), std::string(server.begin(), server.end()));
    EXPECT_EQ(fs::status(program).permissions() & fs::perms::all, fs::perms::owner_all);
  }
}

// At start-up the profile's copy, when the install made one, is brought up
// to date; none is made without the install.
TEST_F(ClaudePluginTest, StartUpRefreshesOnlyACopyThatIsThere) {
  const fs::path copy = profile() / "claude-plugin";
  // Without a copy the refresh succeeds and makes nothing, not even an empty folder.
  ASSERT_TRUE(refresh_claude_plugin(profile()));
  EXPECT_FALSE(fs::exists(copy));
  ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), session_server_program(), copy));
  // Stands for the server of an earlier program, which the second refresh has to replace.
  write_file(copy / kSessionServerFile, "#!/bin/true\n");
  ASSERT_TRUE(refresh_claude_plugin(profile()));
  const auto program = session_server_program();
  EXPECT_EQ(file_text(copy / kSessionServerFile), std::string(program.begin(), program.end()));
}

// What Claude Code starts from the written plug-in is the copy's own tool
// server: it answers the handshake, maps only the C and C++ runtimes, and
// goes on answering while the copy is written again (as after an update).
TEST_F(ClaudePluginTest, TheWrittenPluginStartsItsOwnToolServer) {
  const fs::path copy = profile() / "claude-plugin";
  ASSERT_TRUE(write_plugin_folder(built_in_plugin_files(), session_server_program(), copy));
  auto manifest = json::parse(file_text(copy / ".claude-plugin" / "plugin.json"));
  ASSERT_TRUE(manifest);
  const json::Value* server = manifest->find("mcpServers")->find("nolvane");
  std::vector<std::string> args;
  for (const auto& arg : *server->find("args")->if_array()) args.push_back(*arg.if_string());
  // Started with the command and arguments read from the manifest, as Claude Code would, and with
  // little more than a PATH, so that nothing from the test's own environment helps it.
  auto child = agent_run::start_child(*server->find("command")->if_string(), args,
                                      {{"PATH", "/usr/bin:/bin"}}, dir_.path().string());
  ASSERT_TRUE(child);
  // The assertion returns from this lambda only; a request that could not be sent fails the test
  // without ending it here.
  const auto send = [&](std::string_view request) {
    ASSERT_EQ(::write(child->stdin_fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  };
  std::string out;
  char buffer[4096];
  send(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18"}})"
       "\n");
  // Reads up to the first line end and no further, because the server stays open for more
  // requests. A whole answer also shows that the program is loaded and running, which the look at
  // its mapped libraries below needs.
  for (ssize_t got;
       out.find('\n') == std::string::npos && (got = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  EXPECT_EQ(agent_run::testing::libraries_beyond_the_runtime(child->pid), std::set<std::string>{});
  // Another program text makes the copy differ, so the folder is written again while the server
  // runs. The rename puts a new file at the path and the running process keeps the old one;
  // writing into the file of a running program would fail.
  const std::string_view newer = "#!/bin/true\n";
  ASSERT_TRUE(write_plugin_folder(
      built_in_plugin_files(), {reinterpret_cast<const unsigned char*>(newer.data()), newer.size()}, copy));
  EXPECT_EQ(file_text(copy / kSessionServerFile), newer);
  send(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
       "\n");
  // Closing its input tells the server that no more requests come, so it answers what it has and
  // ends. The loop below can therefore read to the end of the output without hanging.
  agent_run::close_fd(child->stdin_fd);
  for (ssize_t got; (got = ::read(child->stdout_fd, buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<std::size_t>(got));
  agent_run::close_fd(child->stdout_fd);
  agent_run::close_fd(child->stderr_fd);
  auto ended = agent_run::reap_child(child->pid);
  ASSERT_TRUE(ended);
  // The end of its input is a normal end for the server, not a failure.
  EXPECT_EQ(ended->status, 0);
  EXPECT_EQ(out,
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{}},)"
            R"("serverInfo":{"name":"nolvane-session","version":"1"}}})"
            "\n"
            R"({"jsonrpc":"2.0","id":2,"result":{"tools":[]}})"
            "\n");
}

TEST_F(ClaudePluginTest, BadPluginItemsAreNamed) {
  const fs::path copy = profile() / "claude-plugin";
  // The entry is there but has no command, which is refused: the manifest code replaces a command
  // and does not invent one.
  const PluginFile no_command[] = {{".claude-plugin/plugin.json", R"({"mcpServers":{"nolvane":{}}})"}};
  const PluginFile no_manifest[] = {{".claude-plugin/marketplace.json", R"({"name":"nolvane"})"}};
  struct Case {
    std::string name;
    std::span<const PluginFile> files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no mcpServers.nolvane.command", no_command,
       "the plugin's manifest has no mcpServers.nolvane.command (.claude-plugin/plugin.json); it cannot "
       "start "
       "its tool server"},
      {"no manifest", no_manifest, "the plugin has no manifest (.claude-plugin/plugin.json)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = write_plugin_folder(c.files, session_server_program(), copy);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error(), c.error);
    // Both faults are found while the files are put together in memory, so not even the folder may
    // have been made.
    EXPECT_FALSE(fs::exists(copy));
  }
}

}  // namespace
}  // namespace nolvane::app
