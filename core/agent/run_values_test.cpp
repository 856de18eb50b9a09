/*
 * Exercises the run folders on a real file system below a temporary folder, and the name checks
 * through tables of rows. The folder tests read the counter back out of the folder names, because
 * the counter is shared by the whole process and its starting value depends on what ran before.
 * They therefore compare counters with each other and never with a fixed number.
 */
#include "core/agent/run_values.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "core/store/test_support.h"

namespace nolvane::core::agent {
namespace {

namespace fs = std::filesystem;

// Gives 0 when the file cannot be read, which equals none of the expected modes, so a missing file
// fails the check. The mask drops the file type and keeps the nine permission bits.
unsigned mode_of(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// The counter is the name's last part.
std::uint64_t counter_of(const fs::path& run) {
  std::string name = run.filename().string();
  return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST(RunFolder, PrivateNewAndNeverReused) {
  store::testing::TempDir dir;
  // Milliseconds here; the folder name holds nanoseconds, so the expected text below has six more
  // zeros.
  ManualClock clock(1'700'000'000'000);
  const fs::path runs = dir.path() / "agents/runs";
  auto first = make_run_folder(runs, clock);
  ASSERT_TRUE(first) << first.error();
  auto second = make_run_folder(runs, clock);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(counter_of(*second), counter_of(*first) + 1);
  EXPECT_EQ(first->parent_path(), runs);
  EXPECT_EQ(first->filename().string().substr(0, first->filename().string().rfind('-')),
            "run-" + std::to_string(::getpid()) + "-1700000000000000000");
  EXPECT_EQ(mode_of(*first), 0700u);

  ASSERT_TRUE(write_run_file(*first, "settings.json", "{}"));
  EXPECT_EQ(mode_of(*first / "settings.json"), 0600u);
  EXPECT_FALSE(write_run_file(*first, "settings.json", "{}"));

  // A folder already at the next name is never taken over.
  ManualClock still(1'700'000'000'000);
  // Predicts the next name: the same process id, the same fixed time and the counter after the
  // second folder's. This holds only while nothing else in the process makes a run folder in
  // between.
  const fs::path taken = runs / ("run-" + std::to_string(::getpid()) + "-1700000000000000000-" +
                                 std::to_string(counter_of(*second) + 1));
  fs::create_directory(taken);
  EXPECT_EQ(make_run_folder(runs, still), unexpected("cannot create " + taken.string() + ": File exists"));

  drop_agent_run_plan(*first);
  EXPECT_FALSE(fs::exists(*first));
  drop_agent_run_plan(*first);  // gone already: nothing to report
}

TEST(RunFolder, CountersAcrossTwoThreads) {
  store::testing::TempDir dir;
  // One list for each thread, so neither needs a lock. They are read only after both joins.
  std::vector<fs::path> made[2];
  auto make = [&](int k) {
    for (int i = 0; i < 20; ++i) {
      auto run = make_run_folder(dir.path());
      if (run) made[k].push_back(*run);
    }
  };
  std::thread a(make, 0);
  std::thread b(make, 1);
  a.join();
  b.join();
  std::set<std::uint64_t> counters;
  for (const auto& list : made) {
    for (const fs::path& run : list) counters.insert(counter_of(run));
  }
  // Failed calls are skipped in the threads, so this count is what reveals them: 2 threads times
  // 20 folders. The set below drops duplicates, so 40 entries there mean that no counter was given
  // out twice.
  EXPECT_EQ(made[0].size() + made[1].size(), 40u);
  EXPECT_EQ(counters.size(), 40u);
}

TEST(RunValues, SecretNamesAndPatterns) {
  struct Row {
    const char* name;
    bool secret;
  };
  const Row rows[] = {
      {".ENV.production", true},
      {"Server.PEM", true},
      {"ID_RSA.pub", true},
      {".env", true},
      {"aws_credentials.json", true},
      {".npmrc", true},
      {"env", false},
      {"key.txt", false},
      {"x.env", false},
      {".npmrc.bak", false},
      {"", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_secret_file_name(row.name), row.secret);
  }
  // Backtracking: the first "*" must give back what it took.
  EXPECT_TRUE(wildcard_match("*a*b", "aaab"));
  // Both "*" match nothing here.
  EXPECT_TRUE(wildcard_match("*credentials*", "credentials"));
  // The "b" is found early, but " c" is left over, and a match must reach the end of the name.
  EXPECT_FALSE(wildcard_match("a*b", "ab c"));
  EXPECT_TRUE(wildcard_match("**", ""));
}

TEST(RunValues, InheritedVariablesAndModels) {
  struct Row {
    const char* name;
    bool inherited;
  };
  const Row rows[] = {
      {"PATH", true},
      {"Path", true},
      {"lc_all", true},
      {"Xdg_Config_Home", true},
      {"LC_", true},
      {"XDG_", true},
      {"LC", false},
      {"XDG", false},
      {"ANTHROPIC_API_KEY", false},
      {"PROGRAMFILES(X86)", true},
      {"SSL_CERT_DIR", true},
      {"PATHS", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_inherited_variable(row.name), row.inherited);
  }
  // One model variable is already set, to show it is replaced, and HOME, to show that others are
  // left alone.
  std::map<std::string, std::string> env{{"ANTHROPIC_SMALL_FAST_MODEL", "old"}, {"HOME", "/home/ann"}};
  model_environment(env, "sonnet");
  EXPECT_EQ(env, (std::map<std::string, std::string>{{"ANTHROPIC_DEFAULT_HAIKU_MODEL", "sonnet"},
                                                     {"ANTHROPIC_DEFAULT_OPUS_MODEL", "sonnet"},
                                                     {"ANTHROPIC_DEFAULT_SONNET_MODEL", "sonnet"},
                                                     {"ANTHROPIC_SMALL_FAST_MODEL", "sonnet"},
                                                     {"HOME", "/home/ann"}}));
}

}  // namespace
}  // namespace nolvane::core::agent
