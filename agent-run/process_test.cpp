#include "agent-run/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <set>
#include <string>

#include "agent-run/test_support.h"

namespace nolvane::agent_run {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_text;

void write_program(const fs::path& path) {
  write_text(path, "#!/bin/true\n");
  fs::permissions(path, fs::perms::owner_all);
}

// Runs in a folder holding its own "claude", which no search may find.
TEST(FindProgram, SearchesOnlyAbsoluteFoldersOfTheList) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  write_program(dir.path() / "claude");
  write_program(dir.path() / "rel" / "claude");
  write_program(bin / "claude");
  fs::create_directories(dir.path() / "plain");
  write_text(dir.path() / "plain" / "claude", "not executable");
  struct InFolder {
    explicit InFolder(const fs::path& folder) : before(fs::current_path()) { fs::current_path(folder); }
    ~InFolder() { fs::current_path(before); }
    fs::path before;
  } in_folder(dir.path());

  struct Case {
    std::string name;
    std::string path_list;
    std::string found;  // empty: not found
  };
  const std::vector<Case> cases = {
      {"no list", "", ""},
      {"only empty entries", "::", ""},
      {"a relative entry", "rel", ""},
      {"a dot entry", ".", ""},
      {"an absolute folder after an empty entry", ":" + bin.string(), (bin / "claude").string()},
      {"a file that cannot run is passed over", (dir.path() / "plain").string() + ":" + bin.string(),
       (bin / "claude").string()},
      {"a missing folder is passed over", (dir.path() / "gone").string() + ":" + bin.string(),
       (bin / "claude").string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto found = find_program("claude", c.path_list);
    if (c.found.empty()) {
      ASSERT_FALSE(found) << *found;
      EXPECT_EQ(found.error(), ENOENT);
    } else {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(*found, c.found);
    }
  }
}

// The reaper is a program of its own: while it watches over a tool it maps
// only the C and C++ runtimes, none of the libraries of the program that
// started it (the desktop program's GTK and WebKit among them).
TEST(StartChild, TheReaperMapsNothingOfTheProgramThatStartsIt) {
  TempDir dir;
  auto child = start_child("sh", {"-c", "echo up; cat >/dev/null"}, {{"PATH", "/usr/bin:/bin"}},
                           dir.path().string(), ChildStdin::pipe, ChildReaper{std::chrono::milliseconds(0)});
  ASSERT_TRUE(child);
  // The tool's first line: the reaper has started it, so it is loaded.
  char c = 0;
  std::string line;
  while (::read(child->stdout_fd, &c, 1) == 1 && c != '\n') line += c;
  EXPECT_EQ(line, "up");
  const std::string command = testing::read_text("/proc/" + std::to_string(child->pid) + "/cmdline");
  EXPECT_EQ(command.substr(0, command.find('\0')), "nolvane-reaper");
  EXPECT_EQ(testing::libraries_beyond_the_runtime(child->pid), std::set<std::string>{});
  close_fd(child->stdin_fd);
  close_fd(child->stdout_fd);
  close_fd(child->stderr_fd);
  auto ended = reap_child(child->pid);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0);
}

// Where running the copy in memory is refused though making it was not,
// the reaper is this program, at once and for every later start.
TEST(StartChild, AReaperRefusedFromMemoryStartsAsThisProgram) {
  TempDir dir;
  struct PathBack {
    ~PathBack() { detail::set_reaper_program_path(nullptr); }
  } path_back;
  const fs::path own = fs::read_symlink("/proc/self/exe");
  // Runs a tool under a reaper; the reaper's program file.
  const auto run = [&]() -> std::string {
    auto child = start_child("sh", {"-c", "echo up"}, {{"PATH", "/usr/bin:/bin"}}, dir.path().string(),
                             ChildStdin::null, ChildReaper{std::chrono::milliseconds(0)});
    if (!child) return "not started: " + start_failure_text(child.error());
    const std::string program = fs::read_symlink("/proc/" + std::to_string(child->pid) + "/exe").string();
    std::string out;
    char c = 0;
    while (::read(child->stdout_fd, &c, 1) == 1) out += c;
    close_fd(child->stdout_fd);
    close_fd(child->stderr_fd);
    auto ended = reap_child(child->pid);
    if (out != "up\n" || !ended || ended->status != 0) return "the tool did not run: " + out;
    return program;
  };
  // /dev/null is refused with EACCES, as a file from memory may be.
  detail::set_reaper_program_path("/dev/null");
  EXPECT_EQ(run(), own.string());
  detail::set_reaper_program_path("/proc/self/fd/3");
  EXPECT_EQ(run(), own.string()) << "the copy in memory was tried again";
}

}  // namespace
}  // namespace nolvane::agent_run
