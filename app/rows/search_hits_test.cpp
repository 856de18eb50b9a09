/*
 * Tests the snippet functions on plain strings and search_hits on a filled store. The snippet
 * tests are tables whose expected texts spell out the window arithmetic, so a change to the length
 * or the centring shows up there first. SearchHitsTest mostly feeds hand-made SearchRows, which
 * lets it set body, file and snippet freely; one test runs the store's real search instead.
 */
#include "app/rows/search_hits.h"

#include <gtest/gtest.h>

#include "app/rows/test_store.h"
#include "core/store/search.h"

namespace nolvane::app::rows {
namespace {

using core::store::SearchRow;
using testing::kBo;
using testing::kMe;

// `n` counts copies, not bytes: 160 times "é" is 160 characters but 320 bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The bodies of 160 and 161 characters sit on either side of the limit at which cutting starts.
TEST(HitSnippet, Windows) {
  const std::string x159 = repeat("x", 159);
  struct Row {
    const char* name;
    std::string body;
    std::string query;
    std::optional<std::string> want;
  };
  // For "gardening" at 200 the window starts at 125, giving 75 x, the 9 letters and 76 y, 160 in
  // total. Adding "gar" to the query changes half to 78, so it starts at 122 and shows 78 x and 73
  // y. For "a b" the window is centred on b at 200, not on a at 251, although a comes first in the
  // query.
  const Row rows[] = {
      {"160 characters are shown whole", "a" + x159, "a", "a" + x159},
      {"161 characters with the word first", "a" + x159 + "z", "a", "a" + x159 + "…"},
      {"161 two-byte characters counted as characters", "a" + repeat("é", 160), "A",
       "a" + repeat("é", 159) + "…"},
      {"a word near the end", repeat("x", 300) + " end", "END", "…" + repeat("x", 156) + " end"},
      {"a word in the middle", repeat("x", 200) + "gardening" + repeat("y", 200), "gardening",
       "…" + repeat("x", 75) + "gardening" + repeat("y", 76) + "…"},
      // Both words start at 200; the shorter one decides the window.
      {"the shorter word at the same place", repeat("x", 200) + "gardening" + repeat("y", 200),
       "gardening gar", "…" + repeat("x", 78) + "gardening" + repeat("y", 73) + "…"},
      {"the earlier place wins over query order",
       repeat("x", 200) + "b" + repeat("y", 50) + "a" + repeat("z", 200), "a b",
       "…" + repeat("x", 79) + "b" + repeat("y", 50) + "a" + repeat("z", 29) + "…"},
      {"case is ignored", "My GARDEN", "garden", "My GARDEN"},
      // U+0130 lowers to two characters, so it matches nothing.
      {"a character lowering to two never matches", "\u0130stanbul", "istanbul", std::nullopt},
      {"an upper-case body letter", "ISTANBUL", "istanbul", "ISTANBUL"},
      {"punctuation only has no words", "hello", "?!.", std::nullopt},
      {"no word occurs", "hello", "bye", std::nullopt},
      {"a word longer than the body", "hi", "hippopotamus", std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(hit_snippet(row.body, row.query), row.want);
  }
}

TEST(FtsSnippetText, MarksAndCut) {
  struct Row {
    const char* name;
    std::string snippet;
    std::string want;
  };
  // A hex escape takes in as many hex digits as follow it. "\x01garden" works because g is not
  // one; a marked word that begins with a to f needs the literal split, as in "\x01" "bed".
  const Row rows[] = {
      {"marks removed", "…the \x01garden\x02 plan…", "…the garden plan…"},
      {"exactly 160 after the marks", "\x01" + repeat("é", 160) + "\x02", repeat("é", 160)},
      {"161 are cut", repeat("a", 161), repeat("a", 160) + "…"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fts_snippet_text(row.snippet), row.want);
  }
}

// Provides a named room, a room without a name and a known author. Bo has a nickname but no
// profile, so rows are expected to show "bo.311" both as name and as nickname.
class SearchHitsTest : public testing::RowsStoreTest {
 protected:
  void SetUp() override {
    // Has to come first: the helpers below write to the store that the base class sets up.
    RowsStoreTest::SetUp();
    identity(kMe + "/laptop");
    room("garden", owned_by(kMe), {kMe + "/laptop", kBo + "/pad"});
    name("garden", "Garden club");
    room("unnamed-room", owned_by(kMe));
    person(kBo, "bo.311");
  }
  static SearchRow hit(std::string room, std::string message, std::optional<std::string> body,
                       std::optional<std::string> file = std::nullopt) {
    // SearchRow takes the message id before the room, the reverse of this helper's parameters. The
    // snippet carries the U+0001 and U+0002 marks, so a test that falls back to it also checks
    // that they are removed.
    return SearchRow{std::move(message),          std::move(room), kBo + "/pad", 77, std::move(file),
                     "\x01plan\x02 for the beds", std::move(body)};
  }
};

TEST_F(SearchHitsTest, Rows) {
  // Four hits give three rows, because a repeat is judged by room and message id together.
  const std::vector<SearchRow> hits = {
      hit("garden", "m1", "the plan"),
      hit("garden", "m1", std::nullopt, "plan.md"),  // the same message again: dropped
      hit("unnamed-room", "m1", "a plan"),           // the same id in another room: kept
      hit("garden", "m2", std::nullopt, "plan.md"),  // a file hit shows the store's snippet
  };
  struct Row {
    const char* name;
    std::string query;
    std::vector<std::string> snippets;
  };
  // "PLAN" matches the lower-case bodies, and m2, which has no body, falls back to the store's
  // snippet. "..." holds no words, so even the hits with a body fall back.
  const Row rows[] = {
      {"words", "PLAN", {"the plan", "a plan", "plan for the beds"}},
      {"punctuation only", "...", {"plan for the beds", "plan for the beds", "plan for the beds"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = search_hits(hits, row.query, store(), kMe);
    ASSERT_TRUE(got) << got.error();
    ASSERT_EQ(got->size(), 3u);
    EXPECT_EQ((*got)[0], (SearchHit{"garden", "Garden club", "m1", "bo.311", "bo.311", 77, row.snippets[0]}));
    // The first 8 characters of "unnamed-room" include the hyphen.
    EXPECT_EQ((*got)[1].room_name, "Unnamed room (unnamed-)");
    EXPECT_EQ((*got)[1].snippet, row.snippets[1]);
    EXPECT_EQ((*got)[2].message, "m2");
    EXPECT_EQ((*got)[2].snippet, row.snippets[2]);
  }
}

// The ids are distinct, so the limit alone ends the list: rows m0 to m49 remain of 200 hits.
TEST_F(SearchHitsTest, AtMostFifty) {
  std::vector<SearchRow> hits;
  for (int i = 0; i < 200; ++i) hits.push_back(hit("garden", "m" + std::to_string(i), "plan"));
  auto got = search_hits(hits, "plan", store(), kMe);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), kMaxSearchHits);
  EXPECT_EQ(got->back().message, "m49");
}

// Joins the store's search to search_hits, checking that a message written through the store comes
// back with its time and its original capitals.
TEST_F(SearchHitsTest, FromTheStoresSearch) {
  message("garden", "m1", kBo + "/pad", 10, false, "Water the GARDEN beds on Sunday");
  auto found = core::store::search(store(), "garden", {});
  ASSERT_TRUE(found) << found.error().message();
  auto got = search_hits(*found, "garden", store(), kMe);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0], (SearchHit{"garden", "Garden club", "m1", "bo.311", "bo.311", 10,
                                  "Water the GARDEN beds on Sunday"}));
}

// Without its table the room name read fails, and the call must return that error instead of rows.
TEST_F(SearchHitsTest, AFailedNameReadGivesNoRows) {
  run("DROP TABLE room_names");
  auto got = search_hits({hit("garden", "m1", "plan")}, "plan", store(), kMe);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("the name of garden could not be read: ")) << got.error();
}

}  // namespace
}  // namespace nolvane::app::rows
