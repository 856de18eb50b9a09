/*
 * Tests the redaction functions through tables of input and expected text. The replacement of
 * listed texts is also compared with a second, slower implementation on random inputs. The tests
 * that need names fill the fixture's store first, then redact texts that mention them.
 */
#include "app/errors/redaction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "app/errors/test_store.h"
#include "core/store/store.h"

namespace nolvane::app {
namespace {

TEST(ReplaceListedTexts, Table) {
  struct Row {
    const char* name;
    std::vector<Replacement> pairs;
    std::string in;
    std::string out;
  };
  // In the last row "abcd" wins at the start over its prefix "ab", then "abd" is found, then only
  // "ab" fits before the "x". In "ababa" the first "aba" uses up the shared "a", so "ba" is left
  // over.
  const Row rows[] = {
      {"no pairs", {}, "plain text", "plain text"},
      {"everywhere, inside words", {{"Al", kSomeoneWord}}, "Al met Alice", "someone met someoneice"},
      {"the longer needle wins", {{"Al", kSomeoneWord}, {"Alice", kRoomWord}}, "Alice", "a room"},
      {"first listed wins among equals", {{"Bo", kRoomWord}, {"Bo", kSomeoneWord}}, "Bo", "a room"},
      {"replaced text is not searched again", {{"ab", kFileWord}, {"a filex", kRoomWord}}, "abx", "a filex"},
      {"no overlap", {{"aba", kFileWord}}, "ababa", "a fileba"},
      {"empty needle ignored", {{"", kRoomWord}}, "abc", "abc"},
      {"case matters", {{"alice", kSomeoneWord}}, "Alice", "Alice"},
      {"multi-byte needle", {{"Zoë", kSomeoneWord}}, "to Zoë and Zoe", "to someone and Zoe"},
      {"needle longer than the rest", {{"abcdef", kFileWord}}, "xxabc", "xxabc"},
      {"shared prefixes",
       {{"ab", kFileWord}, {"abd", kRoomWord}, {"abcd", kSomeoneWord}},
       "abcdabdabx",
       "someonea rooma filex"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(replace_listed_texts(row.in, row.pairs), row.out);
  }
}

// The rule as written: pairs longest first (stable), tried in that order at
// each character position.
std::string replace_by_trying_each(std::string_view text, std::vector<Replacement> pairs) {
  // Two needles of equal length that both stand at one position are the same bytes. The stable
  // sort keeps those in listed order, so the first listed is tried first.
  std::stable_sort(pairs.begin(), pairs.end(), [](const Replacement& a, const Replacement& b) {
    return a.needle.size() > b.needle.size();
  });
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const Replacement* hit = nullptr;
    for (const auto& pair : pairs) {
      if (!pair.needle.empty() && text.substr(i).starts_with(pair.needle)) {
        hit = &pair;
        break;
      }
    }
    if (hit != nullptr) {
      out += hit->word;
      i += hit->needle.size();
      continue;
    }
    // Copies a whole UTF-8 character, lead byte and continuation bytes, so that needles are tried
    // only at character starts, as in the function under test.
    std::size_t end = i + 1;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    out += text.substr(i, end - i);
    i = end;
  }
  return out;
}

TEST(ReplaceListedTexts, AgreesWithTryingEachPairOnRandomTexts) {
  // The pieces overlap on purpose: "a" begins "ab" and "é" begins "ée", so random needles often
  // share prefixes or repeat, and some contain two-byte characters.
  const std::string_view pieces[] = {"a", "b", "ab", "é", "ée", "x"};
  const std::string_view words[] = {kRoomWord, kSomeoneWord, kFileWord};
  // With a fixed seed and plain remainders instead of a library distribution, each run draws the
  // same texts, so a failure can be repeated.
  std::mt19937 random(7);
  auto piece_text = [&](int count) {
    std::string out;
    for (int k = 0; k < count; ++k) out += pieces[random() % std::size(pieces)];
    return out;
  };
  for (int round = 0; round < 300; ++round) {
    std::vector<Replacement> pairs;
    const int needles = static_cast<int>(random() % 8);
    // A count of 0 gives an empty needle, so this also covers needles that must be ignored, and a
    // round may have no pairs at all.
    for (int k = 0; k < needles; ++k) {
      pairs.push_back({piece_text(static_cast<int>(random() % 4)), words[random() % std::size(words)]});
    }
    const std::string text = piece_text(static_cast<int>(random() % 20));
    SCOPED_TRACE(text);
    EXPECT_EQ(replace_listed_texts(text, pairs), replace_by_trying_each(text, pairs));
  }
}

TEST(RedactPaths, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // What stands before a path decides. In the web address the slashes follow ":", "/" and "m",
  // none of which may come before a path. In "(/tmp/a, /tmp/b)" the comma ends the first path and
  // the blank after it introduces the second.
  const Row rows[] = {
      {"windows path after a blank", R"(cannot open C:\Users\ann\notes.txt now)", "cannot open a path now"},
      {"in double quotes", R"(file "C:\a\b.txt" missing)", R"(file "a path" missing)"},
      {"unix path at the start", "/home/ann/x: gone", "a path gone"},
      {"two bytes stay", "see /x here", "see /x here"},
      {"slash after a letter stays", "either/or", "either/or"},
      {"web address stays", "https://example.com/a", "https://example.com/a"},
      {"network share", R"(at \\host\share\f)", "at a path"},
      {"home path", "open ~/x", "open a path"},
      {"ends at a comma", "(/tmp/a, /tmp/b)", "(a path, a path)"},
      {"after = and [", "path=/var/x [/etc/y]", "path=a path [a path]"},
      {"unicode white space before", "at\u3000/srv/data", "at\u3000a path"},
      {"single backslash is no path", R"(x \dir\f)", R"(x \dir\f)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_paths(row.in), row.out);
  }
}

TEST(RedactAppFolder, FolderKeepsTheTailOfAPathInside) {
  // After the folder is replaced, "/store.db" follows the "r" of "folder" and so is not taken for
  // a path of its own. Redacting paths first would have turned the whole into "a path".
  EXPECT_EQ(redact_app_folder("/home/ann/.local/share/nolvane",
                              "open /home/ann/.local/share/nolvane/store.db failed"),
            "open the app's folder/store.db failed");
  // The folder does not occur in this text, so only the path step changes it.
  EXPECT_EQ(redact_app_folder("/data/nv", "x /elsewhere/y"), "x a path");
}

// TEST_F takes the suite name from the fixture class, so this empty class gives these tests their
// own name.
class RedactReportText : public testing::ErrorsStoreTest {};

const std::string kOwn = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
const std::string kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
const std::string kCy = "cccccccccccccccccccccccccccccccc";

TEST_F(RedactReportText, Table) {
  // An identity is the person's identifier, a slash and a device; nicknames are stored under the
  // identifier alone.
  set_own_identity(kOwn + "/laptop");
  add_person(kOwn, "annie");
  add_person(kBob, "Robert");
  add_person(kCy, "cy");
  // Both settings hold JSON: a quoted string for the general display name, and an object from room
  // to the name used there.
  set_setting("profile.name", R"("Ann Example")");
  set_setting("profile.rooms", R"({"r1":"Boss Ann"})");
  // The room named like a person's nickname: the room comes first.
  add_room("r1", "Robert", {kBob + "/phone", kCy + "/agent.0123456789ab.desk"});
  // An empty room name here, and the empty file name of "m2" below, must add no needle.
  add_room("r2", "", {});
  add_room("r3", "Garden Plans");
  add_profile("r1", kBob, "Bobby");
  add_profile("r1", kCy, "Cyrus");
  add_file("r3", "m1", "Garden Plans final.pdf");
  add_file("r3", "m2", "");
  const std::string folder = store_->path().parent_path().string();
  struct Row {
    const char* name;
    std::string in;
    std::string out;
  };
  // "Garden Plans" is both a room and the start of a file name, so the longer file name must win
  // where it stands in full. "cycle" shows that needles also match inside words: "cy" is replaced
  // and "cle" stays. The three own names come from three places: the general profile, the one for
  // "r1" and the nickname.
  const Row rows[] = {
      {"room named like a person", "Robert left", "a room left"},
      {"display-name record and nickname", "Bobby and cy", "someone and someone"},
      {"the longer needle wins", "sent Garden Plans final.pdf", "sent a file"},
      {"room name inside other text", "Garden Plans!", "a room!"},
      {"own names", "Ann Example, Boss Ann, annie", "someone, someone, someone"},
      {"short nickname begins a word", "cycle", "someonecle"},
      {"path inside the store's folder keeps its tail", "open " + folder + "/store.db",
       "open the app's folder/store.db"},
      {"other paths", "read ~/x and \\\\host\\share", "read a path and a path"},
      {"nothing known", "a plain text", "a plain text"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(redact_report_text(*store_, row.in), row.out);
  }
}

TEST_F(RedactReportText, EmptyStoreStillRedactsFolderAndPaths) {
  // The folder needle comes from the store's path, not its contents, so it is there even when no
  // names have been added.
  const std::string folder = store_->path().parent_path().string();
  EXPECT_EQ(redact_report_text(*store_, folder + "/x and /tmp/y"), "the app's folder/x and a path");
}

}  // namespace
}  // namespace nolvane::app
