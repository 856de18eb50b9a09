/*
 * Runs open_kept_file_into_place and make_kept_files_folder against real files in a folder made
 * for each test and removed after it. The fixture seals known bytes in memory and keeps both forms
 * with the key and digest, so a case can put back a sealed file that an earlier one changed or
 * removed. One helper fixes the paths and key; tests vary the size, the digest and the removal.
 */
#include "core/files/kept_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "core/files/sealed.h"
#include "core/files/streams.h"
#include "core/records/ids.h"

namespace nolvane::core::files {
namespace {

namespace fs = std::filesystem;

Bytes read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, BytesView bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

class KeptPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("nolvane-kept-" + records::new_message_id());
    fs::create_directories(dir_ / "files" / "room");
    fs::create_directories(dir_ / "Downloads");
    plain_.resize(150'000);
    // Values step by 7 modulo 256: 1, 8, 15, up to 253 at i = 36, then 4 at i = 37. As 7 is odd,
    // 256 bytes in a row hold each value once.
    for (std::size_t i = 0; i < plain_.size(); ++i) plain_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Bytes sealed;
    MemorySource in(plain_);
    MemorySink out(sealed);
    auto info = seal_file(in, out);
    ASSERT_TRUE(info);
    info_ = std::move(*info);
    sealed_bytes_ = sealed;
    write_file(sealed_path(), sealed);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path sealed_path() const { return dir_ / "files" / "room" / "0123abcd.part"; }
  // In the same folder as final_path, so the rename stays within one file system.
  fs::path temp_path() const { return dir_ / "Downloads" / "report.pdf.tmp"; }
  fs::path final_path() const { return dir_ / "Downloads" / "report.pdf"; }

  expected<void, net::NetError> open_into_place(bool remove_sealed, std::uint64_t size,
                                                const Bytes* digest = nullptr) {
    return open_kept_file_into_place(sealed_path(), temp_path(), final_path(), size, info_.key.view(),
                                     digest ? *digest : info_.digest, remove_sealed);
  }

  fs::path dir_;
  Bytes plain_;
  Bytes sealed_bytes_;
  SealedFileInfo info_;
};

TEST_F(KeptPlace, OpensIntoPlace) {
  for (const bool remove_sealed : {false, true}) {
    SCOPED_TRACE(remove_sealed);
    write_file(sealed_path(), sealed_bytes_);
    // A temporary left over from an earlier run is emptied and rewritten.
    write_file(temp_path(), Bytes(300'000, 0xee));
    // The leftover is 300,000 bytes against 150,000 plain ones, so a tail that was not emptied
    // would fail the comparison below. On the second pass report.pdf exists from the first, so the
    // rename must also replace a file.
    auto placed = open_into_place(remove_sealed, plain_.size());
    ASSERT_TRUE(placed) << placed.error().to_string();
    EXPECT_EQ(read_file(final_path()), plain_);
    EXPECT_FALSE(fs::exists(temp_path()));
    EXPECT_EQ(fs::exists(sealed_path()), !remove_sealed);
  }
}

TEST_F(KeptPlace, Failures) {
  const Bytes wrong_digest(32, 0);
  // An empty prepare changes nothing, and a null digest means the true one. For the missing sealed
  // file sealed_stays is false because the file was gone before the call.
  struct Row {
    const char* name;
    std::function<void()> prepare;
    std::uint64_t size;
    const Bytes* digest;
    net::NetError::Kind kind;
    std::string text;  // as shown
    bool sealed_stays;
  };
  const Row rows[] = {
      {"one byte changed",
       [&] {
         Bytes changed = sealed_bytes_;
         // Flips the lowest bit and keeps the length. The expected text names the piece, so the
         // piece check must report before the hash comparison does.
         changed[70'000] ^= 1;
         write_file(sealed_path(), changed);
       },
       plain_.size(), nullptr, net::NetError::Kind::FileInvalid,
       "the file is not valid: the file is damaged: piece 1 did not open: the file was changed, reordered or "
       "sealed with another key",
       false},
      {"a wrong hash", nullptr, plain_.size(), &wrong_digest, net::NetError::Kind::FileInvalid,
       "the file is not valid: the file is damaged: the file does not match its hash", false},
      {"a wrong size", nullptr, 5, nullptr, net::NetError::Kind::FileInvalid,
       "the file is not valid: the file is damaged: the file is 150000 bytes, not the 5 the message named",
       false},
      {"no sealed file", [&] { fs::remove(sealed_path()); }, plain_.size(), nullptr,
       net::NetError::Kind::Local, "could not read 0123abcd.part: No such file or directory", false},
      // Neither the temporary nor the final file's folder exists.
      {"the folder is gone", [&] { fs::remove_all(dir_ / "Downloads"); }, plain_.size(), nullptr,
       net::NetError::Kind::Local, "could not write to report.pdf: No such file or directory", true},
      // The temporary is written, the rename onto a folder fails.
      {"the final path is a folder", [&] { fs::create_directories(final_path() / "x"); }, plain_.size(),
       nullptr, net::NetError::Kind::Local, "could not write to report.pdf: Is a directory", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rows must not affect each other: one deletes Downloads, another puts a folder at final_path,
    // and the damage rows cost the sealed file.
    fs::remove_all(dir_ / "Downloads");
    fs::create_directories(dir_ / "Downloads");
    write_file(sealed_path(), sealed_bytes_);
    if (row.prepare) row.prepare();
    // Removal is asked for in every row, so the rows with sealed_stays true show that a failed
    // write overrides it.
    auto placed = open_into_place(true, row.size, row.digest);
    ASSERT_FALSE(placed);
    EXPECT_EQ(placed.error().kind(), row.kind);
    EXPECT_EQ(placed.error().to_string(), row.text);
    EXPECT_FALSE(fs::exists(temp_path()));
    // Not fs::exists, because the last row leaves its own folder at this path.
    EXPECT_FALSE(fs::is_regular_file(final_path()));
    EXPECT_EQ(fs::exists(sealed_path()), row.sealed_stays);
  }
}

TEST_F(KeptPlace, PlainTemporaryIsPrivate) {
  // Only the owner may read the opened bytes while they wait for the rename.
  ASSERT_TRUE(open_into_place(false, plain_.size()));
  struct stat st{};
  ASSERT_EQ(::stat(final_path().c_str(), &st), 0);
  // Read from the final file, as the temporary is gone by now; a rename keeps the mode. The mask
  // drops the file type bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(KeptPlace, MakesFolders) {
  const fs::path folder = dir_ / "kept" / "room-1";
  ASSERT_TRUE(make_kept_files_folder(folder));
  EXPECT_TRUE(fs::is_directory(folder));
  EXPECT_TRUE(make_kept_files_folder(folder));  // again: nothing changes

  write_file(dir_ / "blocker", Bytes{1});
  // First a plain file has the folder's own name, then its parent's. Only the start of the text is
  // compared, as the rest is the system's.
  for (const fs::path& bad : {dir_ / "blocker", dir_ / "blocker" / "room"}) {
    SCOPED_TRACE(bad.string());
    auto made = make_kept_files_folder(bad);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().kind(), net::NetError::Kind::Local);
    EXPECT_TRUE(made.error().to_string().starts_with("the folder for kept files could not be made: "));
  }
}

}  // namespace
}  // namespace nolvane::core::files
