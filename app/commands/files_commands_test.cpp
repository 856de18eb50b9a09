/*
 * Tests the parts that need no relay: the form of file references, the picture cache's bookkeeping
 * and the life of a download folder. The cache tests pass a limit of 30 so that a few short texts
 * fill it. The folder tests point XDG_RUNTIME_DIR at a temporary folder and work on the real file
 * system.
 */
#include "app/commands/files_commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "core/store/test_support.h"

namespace nolvane::app::commands {
namespace {

namespace fs = std::filesystem;

// The rows sit on both sides of the length limit, 256 and 257. The non-ASCII letter is two bytes
// in UTF-8, both outside the allowed ranges.
TEST(FileRef, OnlyShortWordCharactersPass) {
  struct Row {
    const char* name;
    std::string ref;
    bool ok;
  };
  const Row rows[] = {
      {"letters, digits, _ and -", "aZ09_-", true},
      {"256 characters", std::string(256, 'a'), true},
      {"empty", "", false},
      {"257 characters", std::string(257, 'a'), false},
      {"a slash", "../kept", false},
      {"a dot", "a.b", false},
      {"a blank", "a b", false},
      {"a non-ASCII letter", "caf\xc3\xa9", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_ref_well_formed(row.ref), row.ok);
  }
}

// The inserts give A, B and C ticks 1, 2 and 3, and the look-up raises A to 4. D then pushes out B
// (2), and E pushes out C (3), while A stays.
TEST(PictureCache, EvictionOrderIsBThenCAfterAWasLookedUp) {
  PictureCache cache;
  const std::string ten(10, 'x');
  for (const char* key : {"A", "B", "C"}) cache_picture(cache, key, ten, 30);
  ASSERT_EQ(cached_picture_lookup(cache, "A"), ten);
  cache_picture(cache, "D", ten, 30);
  EXPECT_EQ(cache.entries.count("B"), 0u);
  EXPECT_EQ(cache.entries.count("C"), 1u);
  cache_picture(cache, "E", ten, 30);
  EXPECT_EQ(cache.entries.count("C"), 0u);
  EXPECT_EQ(cache.entries.count("A"), 1u);
}

TEST(PictureCache, ReplacingAndSizesAtTheLimit) {
  struct Row {
    const char* name;
    std::size_t size;
    bool kept;
  };
  const Row rows[] = {{"exactly the limit", 30, true}, {"one byte over", 31, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PictureCache cache;
    cache_picture(cache, "k", "old", 30);
    cache_picture(cache, "k", std::string(row.size, 'y'), 30);
    // The old text under the key is gone either way.
    EXPECT_EQ(cache.entries.count("k"), row.kept ? 1u : 0u);
    // A replaced text must leave the sum: 30 and not 33 after the first row, 0 after the second.
    EXPECT_EQ(cache.held, row.kept ? row.size : 0u);
  }
}

// The environment belongs to the whole process, so the earlier value is put back after each test.
// An empty old_ means the variable was not set and has to be unset again.
class DownloadFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    if (old != nullptr) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.path().c_str(), 1);
  }
  void TearDown() override {
    if (old_)
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    else
      ::unsetenv("XDG_RUNTIME_DIR");
  }
  core::store::testing::TempDir dir_;
  std::optional<std::string> old_;
};

TEST_F(DownloadFolderTest, APrivateFolderUnderTheRuntimeFolderGoesWhenDropped) {
  fs::path folder;
  {
    auto made = DownloadFolder::make("cat.png");
    ASSERT_TRUE(made) << made.error();
    folder = made->folder();
    EXPECT_EQ(folder.parent_path(), dir_.path());
    EXPECT_TRUE(folder.filename().string().starts_with("nolvane-download-"));
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(made->file(), folder / "cat.png");
    std::ofstream(made->file()) << "bytes";
  }
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadFolderTest, TheFolderGoesWhenATaskThrows) {
  fs::path folder;
  EXPECT_THROW(
      {
        auto made = DownloadFolder::make("a.md");
        folder = made->folder();
        std::ofstream(made->file()) << "bytes";
        throw std::runtime_error("the task failed");
      },
      std::runtime_error);
  // Needed for the next check to mean anything: an empty path does not exist either, so a failed
  // make would otherwise pass.
  ASSERT_FALSE(folder.empty());
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DownloadFolderTest, NamesThatLeaveTheFolderBecomeSafe) {
  struct Row {
    const char* name;
    const char* file;
  };
  const Row rows[] = {
      {"", "file"}, {".", "file"}, {"..", "file"}, {"../up.png", ".._up.png"}, {"a/b", "a_b"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = DownloadFolder::make(row.name);
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(made->file(), made->folder() / row.file);
  }
}

// The temporary folder must not step in when the runtime folder is set but missing; mkdtemp's
// reason is the text expected.
TEST_F(DownloadFolderTest, AMissingRuntimeFolderIsTheFailureText) {
  ::setenv("XDG_RUNTIME_DIR", (dir_.path() / "missing").c_str(), 1);
  auto made = DownloadFolder::make("a.png");
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "a temporary folder could not be made: No such file or directory");
}

}  // namespace
}  // namespace nolvane::app::commands
