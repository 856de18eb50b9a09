/*
 * Checks the path helpers on a scratch folder that each test makes and removes. Texts are compared
 * whole where the code fixes them and by their start where the system's wording follows, so the
 * tests do not depend on that wording.
 */
#include "core/files/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/encoding.h"
#include "core/records/ids.h"

namespace nolvane::core::files {
namespace {

class FilePaths : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("nolvane-files-" + records::new_message_id());
    std::filesystem::create_directories(dir_ / "Downloads");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(FilePaths, PathTexts) {
  const auto file = dir_ / "Downloads" / "a.bin";
  EXPECT_EQ(join_file_name(file, ".part").filename(), "a.bin.part");
  EXPECT_EQ(join_file_name(file, ".part").parent_path(), file.parent_path());
  EXPECT_EQ(folder_display_name(file), "Downloads");
  // The parent is the root, which has no name of its own to show.
  EXPECT_EQ(folder_display_name("/a.bin"), "the folder you chose");
  EXPECT_EQ(temp_file_path("nolvane-sealed-x.tmp").filename(), "nolvane-sealed-x.tmp");
  remove_file_if_present(dir_ / "missing");  // quietly
}

TEST_F(FilePaths, PrivateFilesAreNewAndOwnerOnly) {
  const auto path = dir_ / "t.tmp";
  ASSERT_TRUE(create_private_file(path));
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(create_private_file(path).error().starts_with("making t.tmp failed: "));
  // A link planted at the name is not followed.
  const auto link = dir_ / "l.tmp";
  // The link's target does not exist, so an open that followed the link would create it and the
  // last check would find it.
  std::filesystem::create_symlink(dir_ / "elsewhere", link);
  EXPECT_FALSE(create_private_file(link));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

TEST_F(FilePaths, HashFile) {
  const auto path = dir_ / "h.bin";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is hashed.
  std::ofstream(path) << "abc";
  EXPECT_EQ(hex_encode(*hash_file(path)), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(hash_file(dir_ / "none").error().starts_with("opening none failed: "));
}

}  // namespace
}  // namespace nolvane::core::files
