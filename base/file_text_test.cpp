#include "base/file_text.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace nolvane {
namespace {

// A read that fails midway (a process reaped between the open and the read
// fails it with ESRCH; a folder with EISDIR) is an error, and no exception.
TEST(ReadFileText, GivesTheWholeTextOrTheFailure) {
  std::string made = (std::filesystem::temp_directory_path() / "nolvane-file-text-XXXXXX").string();
  ASSERT_NE(::mkdtemp(made.data()), nullptr);
  const std::filesystem::path folder(made);
  EXPECT_EQ(read_file_text((folder / "missing").string()), unexpected(ENOENT));
  EXPECT_EQ(read_file_text(folder.string()), unexpected(EISDIR));
  const auto stat = read_file_text("/proc/self/stat");
  ASSERT_TRUE(stat);
  EXPECT_TRUE(stat->starts_with(std::to_string(::getpid()) + " (")) << *stat;
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace nolvane
