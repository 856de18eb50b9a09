/*
 * Checks how typed text becomes a full-text query and which indexed rows that query finds, in
 * which order. The fixture fills the messages and search tables by hand, then runs search() and
 * mostly compares just the message ids. Hits come newest first, at most 200 of them, and hidden
 * messages and unaccepted authors are left out. A row in search holds either a message's own text
 * or a file's, told apart by its file column.
 */
#include <gtest/gtest.h>

#include "core/store/db.h"
#include "core/store/search.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::exec;
using testing::TempDir;
using testing::test_key;

// Words are quoted one by one and joined by spaces, which asks for all of them. Marks between
// words vanish, so "don't" gives the two terms don and t, and text without a word gives an empty
// query.
TEST(StoreSearch, TypedTextBecomesQuotedWholeWordTerms) {
  struct Case {
    const char* name;
    const char* typed;
    const char* query;
  };
  const Case cases[] = {
      {"punctuation separates", "hello, world!", "\"hello\" \"world\""},
      {"apostrophe inside a word", "don't", "\"don\" \"t\""},
      {"nothing to search", "  ,;!?\"' ", ""},
      // operators and quotes a person types are plain words, never syntax
      {"query syntax", "a OR b* NOT \"c\" NEAR(d e) col:f ^g",
       "\"a\" \"OR\" \"b\" \"NOT\" \"c\" \"NEAR\" \"d\" \"e\" \"col\" \"f\" \"g\""},
      {"accents and other scripts", "café Straße 東京 ٣", "\"café\" \"Straße\" \"東京\" \"٣\""},
      {"combining mark stays in its word", "nai\xCC\x88ve", "\"nai\xCC\x88ve\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(search_query(c.typed), c.query);
  }
}

class StoreSearchTest : public testing::StoreTest {
 protected:
  // A message needs two rows to be found: one in messages, which carries the hidden flag, and one
  // in search with the same id, room, author and time. The NULL file marks the indexed text as the
  // message's own.
  void message(const std::string& id, const std::string& room, const std::string& author, std::int64_t at,
               const std::string& text) {
    exec(conn(),
         "INSERT INTO messages (id, room, author, author_kind, sent_at, text) VALUES (?1, ?2, ?3, 'person', "
         "?4, ?5)",
         {id, room, author, at, text});
    exec(conn(),
         "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, ?2, ?3, ?4, ?5, "
         "NULL)",
         {text, id, room, author, at});
  }
  // Keeps the result order. A failed search is recorded as a test failure and yields an empty
  // list; a message hit by both its text and its file would appear twice.
  std::vector<std::string> ids(std::string_view typed, const SearchFilters& filters = {}) {
    auto rows = search(*store_, typed, filters);
    EXPECT_TRUE(rows) << rows.error().message();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& r : *rows) out.push_back(r.message_id);
    }
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST_F(StoreSearchTest, WholeWordsAnyOrderWithoutCaseOrDiacritics) {
  message("m1", "r1", "p/d", 1, "world says hello");
  message("m2", "r1", "p/d", 2, "hello only");
  message("m3", "r1", "p/d", 3, "Un café au lait");
  message("m4", "r1", "p/d", 4, "I don't know");
  struct Case {
    const char* typed;
    Ids hits;
  };
  // m2 is later than m1, so "hello" lists it first. "hello, world!" still finds "world says
  // hello", since the order of words does not count.
  const Case cases[] = {
      {"hello, world!", {"m1"}},
      {"hello", {"m2", "m1"}},
      {"cafe", {"m3"}},
      {"CAFÉ", {"m3"}},
      {"caf", {}},  // no prefix matching
      {"don't", {"m4"}},
      {"hello OR world", {}},  // "OR" is a word that must occur
      {"hello NOT world", {}},
      {"\"hello", {"m2", "m1"}},  // a stray quote is no syntax error
      {" ,.!", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(ids(c.typed), c.hits);
  }
}

TEST_F(StoreSearchTest, NewestTwoHundredFirst) {
  // One transaction spares a commit for each of the 500 inserts.
  ASSERT_TRUE(conn().execute_batch("BEGIN"));
  for (int i = 0; i < 250; ++i)
    message("m" + std::to_string(i), "r1", "p/d", 1000 + i, "needle number " + std::to_string(i));
  ASSERT_TRUE(conn().execute_batch("COMMIT"));
  auto found = ids("needle");
  // Times run from 1000 to 1249, so the newest 200 are m249 down to m50 (249 - 199).
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.front(), "m249");
  EXPECT_EQ(found.back(), "m50");
  // a hidden newest message leaves room for one more older hit
  exec(conn(), "UPDATE messages SET hidden_suspicious = 1 WHERE id = 'm249'");
  found = ids("needle");
  // Still 200: the hidden row must go before the limit counts, or 199 would be left.
  ASSERT_EQ(found.size(), 200u);
  EXPECT_EQ(found.front(), "m248");
  EXPECT_EQ(found.back(), "m49");
}

// Equal times come in the order the rows were indexed, also where the limit
// cuts them, and a file's row stays after its message's.
TEST_F(StoreSearchTest, EqualTimesKeepTheIndexOrder) {
  ASSERT_TRUE(conn().execute_batch("BEGIN"));
  message("late", "r1", "p/d", 9, "needle later");
  // With the two rows at time 9 this makes 203 hits, so the limit cuts inside the run of equal
  // times.
  for (int i = 0; i < 201; ++i) message("m" + std::to_string(i), "r1", "p/d", 5, "needle");
  exec(conn(),
       "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES ('needle', 'late', 'r1', "
       "'p/d', 9, 'late.md')");
  ASSERT_TRUE(conn().execute_batch("COMMIT"));
  auto rows = search(*store_, "needle", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 200u);
  EXPECT_EQ((*rows)[0].message_id, "late");
  EXPECT_FALSE((*rows)[0].file);
  EXPECT_EQ((*rows)[1].file, "late.md");
  // Places 2 to 199 hold m0 to m197; m198, m199 and m200 are cut.
  for (std::size_t i = 2; i < rows->size(); ++i)
    EXPECT_EQ((*rows)[i].message_id, "m" + std::to_string(i - 2));
}

TEST_F(StoreSearchTest, HiddenAndUnacceptedAuthorsAreLeftOut) {
  message("ok", "r1", "p/d", 1, "tulip");
  message("hidden", "r1", "p/d", 2, "tulip");
  message("stranger", "r1", "q/d", 3, "tulip");
  exec(conn(), "UPDATE messages SET hidden_suspicious = 1 WHERE id = 'hidden'");
  exec(conn(), "INSERT INTO unaccepted_devices (identity, person, account_key) VALUES ('q/d', 'q', x'01')");
  EXPECT_EQ(ids("tulip"), Ids{"ok"});
}

TEST_F(StoreSearchTest, AttachmentHitsAndRowFields) {
  message("m1", "r1", "p/d", 7, "the plan is ready");
  exec(conn(),
       "INSERT INTO search (body, message_id, room, author, sent_at, file) VALUES (?1, 'm1', 'r1', 'p/d', 7, "
       "'plan.md')",
       {"a plan in a file"});
  auto rows = search(*store_, "plan", {});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  for (const auto& row : *rows) {
    EXPECT_EQ(row.room, "r1");
    EXPECT_EQ(row.author, "p/d");
    EXPECT_EQ(row.sent_at, 7);
    // The matched word stands between the bytes 1 and 2, which mark the hit inside the snippet.
    EXPECT_NE(row.snippet.find("\x01plan\x02"), std::string::npos) << row.snippet;
    if (row.file) {
      EXPECT_EQ(*row.file, "plan.md");
      // A file hit has no body; only a hit in the message's own text brings one.
      EXPECT_FALSE(row.body);
    } else {
      EXPECT_EQ(row.body, "the plan is ready");
    }
  }
  SearchFilters files_only;
  files_only.files_only = true;
  auto only = search(*store_, "plan", files_only);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].file, "plan.md");
}

TEST_F(StoreSearchTest, FiltersOfRoomAuthorAndTime) {
  message("a", "r1", "p/d", 10, "rose");
  message("b", "r2", "p/d", 20, "rose");
  message("c", "r1", "q/d", 30, "rose");
  struct Case {
    const char* name;
    SearchFilters filters;
    Ids hits;
  };
  // The three times are 10, 20 and 30, so a bound of 20 shows which end includes it. From 10 to 11
  // covers just time 10.
  const Case cases[] = {
      {"room", {.room = "r1"}, {"c", "a"}},
      {"author", {.author = "q/d"}, {"c"}},
      {"from is inclusive", {.from = 20}, {"c", "b"}},
      {"to is exclusive", {.to = 20}, {"a"}},
      {"all together", {.room = "r1", .author = "p/d", .from = 10, .to = 11}, {"a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ids("rose", c.filters), c.hits);
  }
}

}  // namespace
}  // namespace nolvane::core::store
