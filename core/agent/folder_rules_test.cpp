/*
 * Checks the folder rules against a real tree on disk, since canonical paths and links need
 * existing files. The fixture builds the tree afresh for each test, and its helper resolves paths
 * the way callers are expected to before comparing. The rule forms and read decisions run as
 * tables of named rows, while links get cases of their own.
 */
#include "core/agent/folder_rules.h"

#include <gtest/gtest.h>

#include <fstream>

#include "core/store/test_support.h"

namespace nolvane::core::agent {
namespace {

namespace fs = std::filesystem;

// A folder tree in a temporary folder: /srv/docs and /srv/Docs side by side.
class FolderRulesTest : public ::testing::Test {
 protected:
  // The folders must exist before the files are written, as an output stream creates a file but
  // not its parents.
  void SetUp() override {
    fs::create_directories(root() / "srv/docs/sub/deeper");
    fs::create_directories(root() / "srv/Docs");
    for (const char* file : {"srv/docs/a.md", "srv/docs/.env", "srv/docs/sub/b.md",
                             "srv/docs/sub/deeper/c.md", "srv/Docs/x.md"}) {
      // The stream is a temporary, so the file is written and closed by the end of the statement.
      std::ofstream(root() / file) << "x";
    }
  }
  fs::path root() const { return dir_.path(); }
  // Throws when the path does not resolve, so a mistake in a test's tree stops that test with the
  // system's message instead of comparing an empty path.
  fs::path canonical(const fs::path& p) const {
    auto c = path_compare_form(p);
    if (!c) throw std::runtime_error(c.error());
    return *c;
  }

  store::testing::TempDir dir_;
};

TEST_F(FolderRulesTest, ComparesCanonicalPathsByteForByte) {
  const fs::path docs = canonical(root() / "srv/docs");
  const fs::path upper = canonical(root() / "srv/Docs");
  EXPECT_NE(docs, upper);
  EXPECT_FALSE(path_in_any_folder(canonical(root() / "srv/Docs/x.md"), {docs}));
  EXPECT_TRUE(path_in_any_folder(canonical(root() / "srv/docs/sub/b.md"), {upper, docs}));
  // The file need not exist, because only texts are compared. "docs" is a prefix of "docsx" but no
  // slash follows it.
  EXPECT_FALSE(path_in_any_folder(root() / "srv/docsx/a.md", {docs}));
  // The root folder is the edge case: without its end slash nothing is left to compare but the
  // path's own first slash.
  EXPECT_TRUE(path_in_any_folder(root() / "srv/docs/a.md", {fs::path("/")}));

  auto missing = path_compare_form(root() / "nowhere");
  // Pins the full text, path as given included; the second half is the system's own wording for a
  // missing file.
  EXPECT_EQ(missing, unexpected((root() / "nowhere").string() + ": No such file or directory"));

  // A link is followed to where it leads.
  fs::create_directory_symlink(root() / "srv/docs/sub", root() / "srv/Docs/link");
  // The path goes in through srv/Docs and comes out under srv/docs, so containment is judged by
  // where the file really is.
  EXPECT_EQ(canonical(root() / "srv/Docs/link/b.md"), docs / "sub/b.md");
}

TEST_F(FolderRulesTest, RuleForms) {
  struct Row {
    const char* name;
    std::string path;
    // Holds either the rule or the refusal, so one comparison covers both outcomes.
    expected<std::string, std::string> want;
  };
  const std::string hash_text =
      "/srv/my#docs: nolvane cannot keep the run out of this folder's subfolders, because its path contains "
      "'#'. "
      "Rename the folder, or allow its subfolders.";
  // Builds the refusal from the path and the named character, for rows where only those two
  // differ.
  const auto refused = [](std::string path, std::string_view named) {
    return path +
           ": nolvane cannot keep the run out of this folder's subfolders, because its path contains '" +
           std::string(named) + "'. Rename the folder, or allow its subfolders.";
  };
  // Rows with several unruly characters expect the earliest in the path: '[' in a[b]*c, and the
  // line feed, not the hash, in a\nb#. A letter outside ASCII, a space and parentheses pass
  // unchanged.
  const Row rows[] = {
      {"absolute", "/home/ann/docs", std::string("//home/ann/docs")},
      {"slashes at the end", "/home/ann/docs//", std::string("//home/ann/docs")},
      {"relative", "docs", unexpected(std::string("docs: not an absolute path"))},
      {"a hash", "/srv/my#docs", unexpected(hash_text)},
      {"the first pattern character is named", "/srv/a[b]*c",
       unexpected(
           std::string("/srv/a[b]*c: nolvane cannot keep the run out of this folder's subfolders, because "
                       "its path contains '['. Rename the folder, or allow its subfolders."))},
      // A matcher of the rule reads a backslash as an escape: on Linux it is
      // a file name character like any other.
      {"a backslash", "/srv/a\\b/docs", unexpected(refused("/srv/a\\b/docs", "\\"))},
      {"a tab, by its code point", "/srv/a\tb", unexpected(refused("/srv/a\tb", "U+0009"))},
      {"a line feed before a hash", "/srv/a\nb#", unexpected(refused("/srv/a\nb#", "U+000A"))},
      {"a C1 control", "/srv/a\u0085b", unexpected(refused("/srv/a\u0085b", "U+0085"))},
      {"other letters pass", "/srv/caf\u00e9 (old)", std::string("//srv/caf\u00e9 (old)")},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure's output, as all rows share one expectation line.
    SCOPED_TRACE(row.name);
    EXPECT_EQ(check_agent_folder(row.path), row.want);
  }
}

TEST_F(FolderRulesTest, MayAgentRead) {
  const fs::path docs = canonical(root() / "srv/docs");
  const fs::path sub = canonical(root() / "srv/docs/sub");
  struct Row {
    const char* name;
    fs::path path;
    std::vector<PreparedFolder> folders;
    std::optional<std::string_view> want;
  };
  // In the row with two folders, c.md is allowed by `docs` but sits in sub/deeper, below the
  // excluded `sub`, so the refusal wins although the allowing folder is listed first.
  const Row rows[] = {
      {"directly in a folder without subfolders", docs / "a.md", {{docs, false}}, std::nullopt},
      {"secret name in an allowed folder", docs / ".env", {{docs, true}}, kSecretFileReason},
      {"below a folder without subfolders", docs / "sub/b.md", {{docs, false}}, kSubfolderReason},
      // The subfolder rule comes first, even when another folder allows it.
      {"two levels under an excluded folder inside an allowing one",
       docs / "sub/deeper/c.md",
       {{docs, true}, {sub, false}},
       kSubfolderReason},
      {"allowed by subfolders", docs / "sub/deeper/c.md", {{docs, true}}, std::nullopt},
      {"another case is outside", canonical(root() / "srv/Docs/x.md"), {{docs, true}}, kOutsideReason},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(may_agent_read_path(row.path, row.folders), row.want);
  }
}

// The link sits directly in `docs`, where its own path would be readable, but its target is in
// `sub`. The refusal therefore depends on resolving the path before asking.
TEST_F(FolderRulesTest, ALinkResolvingInsideAnExcludedFolder) {
  const fs::path docs = canonical(root() / "srv/docs");
  fs::create_symlink(root() / "srv/docs/sub/b.md", root() / "srv/docs/shortcut.md");
  const fs::path resolved = canonical(root() / "srv/docs/shortcut.md");
  EXPECT_EQ(may_agent_read_path(resolved, {{docs, false}}), kSubfolderReason);
}

}  // namespace
}  // namespace nolvane::core::agent
