/*
 * Checks the lookup, the decompression and the policy choice against a small table compressed when
 * each test starts, so nothing depends on the real build. The fixture keeps the plain text beside
 * its compressed form and builds EmbeddedFile rows that point into that storage. The tests then
 * pass those rows, altered copies of them or a slice of the table to the functions.
 */
#include "app/shell/embedded_files.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvane::app {
namespace {

struct StoredFile {
  std::string path;
  std::string content_type;
  std::string served;
  std::vector<std::uint8_t> stored;
};

// The size variable carries the buffer's capacity into the encoder and the bytes written out of
// it, so the final resize cuts the unused tail. EXPECT is used because a googletest ASSERT cannot
// stand in a function that returns a value.
std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 64);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                    text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &size,
                                    out.data()));
  out.resize(size);
  return out;
}

// A table shaped like the built one, plus pages that exercise the ".html"
// and "/index.html" steps.
class EmbeddedFilesTest : public ::testing::Test {
 protected:
  EmbeddedFilesTest() {
    add("index.html", "text/html; charset=utf-8", "<!DOCTYPE html><title>nolvane</title>");
    add("assets/index-A1b2C3d4.js", "text/javascript; charset=utf-8", "console.log(1)");
    add("assets/style-E5f6G7h8.css", "text/css; charset=utf-8", "main{}");
    add("about.html", "text/html; charset=utf-8", "about");
    add("help/index.html", "text/html; charset=utf-8", "help");
    add("a b.css", "text/css; charset=utf-8", "spaced");
    // Rows are made only once files_ is complete. Each holds views into its strings, and a later
    // push_back could reallocate the vector, moving short strings kept inside the string object
    // and leaving the views dangling.
    for (const auto& f : files_) {
      table_.push_back({f.path, f.content_type, f.stored.data(), f.stored.size(), f.served.size()});
    }
  }

  void add(std::string path, std::string type, std::string served) {
    // Compressed in its own statement, because the braced list below moves served away before its
    // fourth element would be evaluated.
    auto stored = brotli(served);
    files_.push_back({std::move(path), std::move(type), std::move(served), std::move(stored)});
  }

  // Owns the bytes that table_ points into, so it must not change once the constructor has run.
  // Both vectors share one order: table_[i] describes files_[i].
  std::vector<StoredFile> files_;
  std::vector<EmbeddedFile> table_;
};

TEST_F(EmbeddedFilesTest, LookupOrder) {
  struct Row {
    const char* name;
    const char* request;
    const char* served_path;
    bool fell_back;
  };
  const Row rows[] = {
      {"the root is the entry page", "/", "index.html", false},
      {"an empty path is the entry page", "", "index.html", false},
      {"an exact path", "/assets/index-A1b2C3d4.js", "assets/index-A1b2C3d4.js", false},
      {"one trailing slash is dropped", "/assets/style-E5f6G7h8.css/", "assets/style-E5f6G7h8.css", false},
      // only one: the second leaves a path that names nothing
      {"two trailing slashes are not", "/assets/style-E5f6G7h8.css//", "index.html", true},
      {"a percent-escaped dot is decoded", "/index%2Ehtml", "index.html", false},
      {"a percent-escaped space", "/a%20b.css", "a b.css", false},
      {"the path + .html", "/about", "about.html", false},
      {"the path + /index.html", "/help", "help/index.html", false},
      {"the path + /index.html with its slash", "/help/", "help/index.html", false},
      {"no leading slash still names the file", "about.html", "about.html", false},
      {"an unknown path gets the entry page", "/nothing/here.js", "index.html", true},
      // a broken escape stays as written and so names nothing
      {"a broken escape", "/index%2", "index.html", true},
      {"case matters", "/INDEX.HTML", "index.html", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Lookup found = find_embedded(table_, row.request);
    // An ASSERT, since the next line dereferences the pointer. Even the rows that fall back expect
    // a file, because this table has an index.html.
    ASSERT_NE(found.file, nullptr);
    EXPECT_EQ(found.file->path, row.served_path);
    EXPECT_EQ(found.fell_back, row.fell_back);
  }
}

TEST_F(EmbeddedFilesTest, ServedBytesAndPolicy) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    SCOPED_TRACE(files_[i].path);
    auto served = decompress(table_[i]);
    ASSERT_TRUE(served.has_value()) << served.error();
    EXPECT_EQ(*served, files_[i].served);
    // HTML answers carry the policy header; scripts and style sheets none
    EXPECT_EQ(carries_policy(table_[i]), files_[i].content_type.starts_with("text/html"));
  }
  EXPECT_EQ(kContentSecurityPolicy.size(), 74u);
}

TEST_F(EmbeddedFilesTest, CorruptStoredBytesFail) {
  std::vector<std::uint8_t> corrupt = files_[0].stored;
  corrupt[corrupt.size() / 2] ^= 0x5a;
  // A copy of the row with only its pointer replaced; the fixture's bytes and both recorded sizes
  // stay as they were.
  EmbeddedFile bad = table_[0];
  bad.stored = corrupt.data();
  EXPECT_FALSE(decompress(bad).has_value());

  // a stored size that disagrees with the content is refused too
  EmbeddedFile short_size = table_[1];
  // "console.log(1)" is 14 bytes, so the decoder gets room for 13 and cannot finish.
  short_size.served_size -= 1;
  auto result = decompress(short_size);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "the embedded file assets/index-A1b2C3d4.js could not be decompressed");
}

TEST_F(EmbeddedFilesTest, TableWithoutEntryPageFindsNothing) {
  // Holds just the script's row, so the final search for index.html fails as well. fell_back is
  // still true then, which is why a caller has to test file itself, as serve() does.
  std::span<const EmbeddedFile> scripts_only(table_.data() + 1, 1);
  Lookup found = find_embedded(scripts_only, "/missing");
  EXPECT_EQ(found.file, nullptr);
  EXPECT_TRUE(found.fell_back);
}

}  // namespace
}  // namespace nolvane::app
