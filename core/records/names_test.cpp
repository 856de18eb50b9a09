/*
 * Checks the word rules, the people order, the nickname form and the making of its digits. The
 * word, nickname and digit tests run tables of inputs, while the order test sorts one list built
 * to hold ties and odd records. The digit test replaces the random source with listed draws, so
 * that the redraw can be checked exactly.
 */
#include "core/records/names.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <vector>

namespace nolvane::core::records {
namespace {

TEST(ReactsRule, ExactWordsOnly) {
  struct Row {
    const char* name;
    std::string text;
    std::expected<Reacts, std::string> want;
  };
  // The rejected text follows in quotes and with escapes, so a blank or a line break in it stays
  // visible in the error.
  const std::string prefix = "what the agent reacts to must be click, mine, anyone or every, not ";
  const Row rows[] = {
      {"click", "click", Reacts::Click},
      {"mine", "mine", Reacts::Mine},
      {"anyone", "anyone", Reacts::Anyone},
      {"every", "every", Reacts::Every},
      {"capital first letter", "Click", std::unexpected(prefix + "\"Click\"")},
      {"leading blank", " click", std::unexpected(prefix + "\" click\"")},
      {"empty", "", std::unexpected(prefix + "\"\"")},
      {"quote and newline escaped", "a\"\n", std::unexpected(prefix + "\"a\\\"\\n\"")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(msg_reacts_rule(row.text), row.want);
  }
  // Checks that each enum value survives the trip to its word and back, which fails if the word
  // table and the enum get out of step.
  for (Reacts r : {Reacts::Click, Reacts::Mine, Reacts::Anyone, Reacts::Every}) {
    EXPECT_EQ(msg_reacts_rule(reacts_word(r)), r);
  }
}

TEST(PeopleNameOrder, SortNamesAndStableOrder) {
  namespace json = boost::json;
  // Input order; the expected output is by sort name with ties kept in place.
  json::array people = {
      json::object{{"id", 0}, {"displayName", "bob"}},
      json::object{{"id", 1}, {"displayName", nullptr}, {"nickname", "carol.001"}},  // null counts as absent
      json::object{{"id", 2}, {"displayName", 7}, {"nickname", "alice.123"}},        // not a text: absent
      json::object{{"id", 3}, {"displayName", "Zed"}},           // capitals before small letters
      json::object{{"id", 4}},                                   // no name sorts first
      json::object{{"id", 5}, {"nickname", "bob"}},              // ties with 0, stays after it
      json::object{{"id", 6}, {"displayName", "\xC3\xA9mile"}},  // UTF-8 bytes after ASCII
      json::object{{"id", 7}, {"displayName", "bo"}},            // a prefix sorts first
      json::value("not an object"),
  };
  sort_people_by_name(people);
  std::vector<std::int64_t> ids;
  // The element that is not an object has no id, so -1 stands for it in the expected order.
  for (const auto& p : people) ids.push_back(p.is_object() ? p.at("id").as_int64() : -1);
  // The sort names in this order are two empty ones, "Zed", "alice.123", "bo", "bob" twice,
  // "carol.001" and the one starting with byte c3. Record 4 stays before the non-object, and 0
  // before 5, because ties keep their input order.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, -1, 3, 2, 7, 0, 5, 1, 6}));

  const json::object unnamed;
  const json::object named{{"nickname", "a.000"}};
  EXPECT_TRUE(people_name_order(unnamed, named));
  EXPECT_FALSE(people_name_order(named, unnamed));
  // A record must not sort before an equal one; std::stable_sort relies on such a strict order.
  EXPECT_FALSE(people_name_order(unnamed, unnamed));
}

TEST(NicknameRule, Table) {
  // The longest name part allowed; the row that adds one more letter makes it 25 bytes and must
  // fail.
  const std::string n24(24, 'a');
  struct Row {
    std::string text;
    bool fits;
  };
  const Row rows[] = {
      {"ab.123", true},
      {"a-b_c.000", true},
      {n24 + ".999", true},
      {"a9.000", true},
      {"a.123", false},  // name part of one character
      {n24 + "a.123", false},
      {"1ab.123", false},
      {"-ab.123", false},
      {"Ab.123", false},
      {"aB.123", false},
      {"ab.12", false},
      {"ab.1234", false},
      {"ab.12a", false},
      {"ab123", false},
      {".123", false},
      {"ab.123.4", false},
      {"ab.1.3", false},
      {"\xC3\xA9t\xC3\xA9.123", false},
      {"ab.\xD9\xA1\xD9\xA2\xD9\xA3", false},  // Arabic-Indic digits are no ASCII digits
      {"", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(nickname_fits_rule(row.text), row.fits);
  }
}

// Covers zero padding and both sides of the limit: 4,294,966,999 is accepted and gives "999",
// while 4,294,967,000 is thrown back and the next draw, 7, gives "007".
TEST(NicknameDigits, PaddedAndDrawsAgainAboveTheLimit) {
  struct Row {
    const char* name;
    std::vector<std::uint32_t> draws;
    const char* want;
  };
  const Row rows[] = {
      {"zero", {0}, "000"},
      {"below 100", {42}, "042"},
      {"last accepted draw", {4'294'966'999u}, "999"},
      {"limit drawn again", {4'294'967'000u, 7}, "007"},
      {"top drawn again", {0xFFFFFFFFu, 4'294'967'295u, 1234}, "234"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::size_t used = 0;
    // at() throws when more draws are asked for than the row lists, so one redraw too many fails
    // the test instead of reading past the end.
    EXPECT_EQ(detail::nickname_digits_from([&] { return row.draws.at(used++); }), row.want);
    // Catches the opposite case, where a draw that should have been thrown back was used and later
    // ones were left over.
    EXPECT_EQ(used, row.draws.size());
  }
  // The real source gives unpredictable digits, so only their form is checked, by putting them
  // behind a valid name part.
  for (int i = 0; i < 20; ++i) {
    const std::string digits = make_nickname_digits();
    EXPECT_TRUE(nickname_fits_rule("ab." + digits)) << digits;
  }
}

}  // namespace
}  // namespace nolvane::core::records
