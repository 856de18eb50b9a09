#include "agent-run/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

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

}  // namespace
}  // namespace nolvane::agent_run
