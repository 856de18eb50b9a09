/*
 * Checks the key-change texts against whole expected strings, so a change of wording or of rule
 * order shows up here. The hex test needs no store; the others share a fixture that fills a test
 * store with one person and four rooms. The summary table hands ready-made outcomes to
 * key_change_summary, and two tests drop a database table to force a failed read.
 */
#include "app/checks/key_change_texts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/errors/test_store.h"

namespace nolvane::app::checks {
namespace {

using core::net::KeyChangeOutcome;
using core::net::RoomOutcome;

constexpr const char* kMe = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* kBob = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";

TEST(KeyChangeTexts, HexBothWays) {
  struct Row {
    const char* text;
    std::optional<Bytes> bytes;
  };
  const Row rows[] = {
      {"0aFf", Bytes{0x0a, 0xff}},
      {"0aF", std::nullopt},  // odd length
      {"0g", std::nullopt},   // not hex
      {"", Bytes{}},
      {" 0a", std::nullopt},  // the caller trims; a space is not hex
  };
  // Comparing optionals keeps "no key" apart from "an empty key": the empty text must give zero
  // bytes, while "0g" must give none.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parse_new_key_hex(row.text), row.bytes);
  }
  EXPECT_EQ(to_hex(Bytes{0x0a, 0xff}), "0aff");
}

class KeyChangeSummaryTest : public testing::ErrorsStoreTest {
 protected:
  // The base set-up has to run first, because the lines after it write to the store it provides.
  // The room "abcdefghij" gets an empty name to reach the unnamed label, and its ten characters
  // show the cut to eight.
  void SetUp() override {
    ErrorsStoreTest::SetUp();
    set_own_identity(std::string(kMe) + "/desk-a1b2c3");
    add_person(kBob, "bob.042");
    add_room("kitchen", "Kitchen");
    add_room("garden", "Garden");
    add_room("abcdefghij", "");
    // A private chat keeps its own label even with a stored name.
    add_room("dm", "Bob and me");
    make_private("dm", kMe, kBob);
  }
};

TEST_F(KeyChangeSummaryTest, OneLinePerRoom) {
  struct Row {
    const char* name;
    KeyChangeOutcome outcome;
    std::string summary;
  };
  // The outcomes are positional: the person, the directory notes, then the rooms. A RoomOutcome
  // lists its id, the devices added, the devices removed and its notes, so {"kitchen", {},
  // {"old"}, {}} is a removal only.
  const Row rows[] = {
      {"no rooms and no mismatches", {kBob, {}, {}}, "nothing to change for bob.042"},
      {"failures win over taken back",
       {kBob, {}, {RoomOutcome{"kitchen", {"d1"}, {}, {"no key package", "refused"}}}},
       "could not take bob.042 back into Kitchen: no key package; refused"},
      {"your private chat",
       {kBob, {}, {RoomOutcome{"dm", {"d1"}, {}, {}}}},
       "bob.042 is back in your private chat"},
      {"removed",
       {kBob, {}, {RoomOutcome{"kitchen", {}, {"old"}, {}}}},
       "bob.042's old devices were removed from Kitchen"},
      // The second run of an acceptance finds the rooms of the first done.
      {"a room already up to date",
       {kBob, {}, {RoomOutcome{"kitchen", {}, {}, {std::string(core::net::kKeyChangeUpToDate)}}}},
       "nothing had to change in Kitchen"},
      {"an unnamed room",
       {kBob, {}, {RoomOutcome{"abcdefghij", {}, {}, {}}}},
       "nothing had to change in Unnamed room (abcdefgh)"},
      {"two rooms and three mismatches, the mismatch line last",
       {kBob,
        {{kBob, "a"}, {"x/y", "b"}, {"x/z", "c"}},
        {RoomOutcome{"kitchen", {"d1"}, {}, {}}, RoomOutcome{"garden", {}, {}, {}}}},
       "bob.042 is back in Kitchen; nothing had to change in Garden; 3 device(s) the directory named did not "
       "check out"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto summary = key_change_summary(*store_, row.outcome, kBob);
    // Stops the test here on an error, since the next line reads the value.
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_EQ(*summary, row.summary);
  }
}

TEST_F(KeyChangeSummaryTest, AFailedReadEndsItWithoutAPartialSummary) {
  // Without its table the roles read fails, which is the first read room_line makes. The person's
  // name is read before that and must still succeed for this error text to appear.
  run("DROP TABLE room_roles", {});
  const auto summary =
      key_change_summary(*store_, {kBob, {}, {RoomOutcome{"kitchen", {"d1"}, {}, {}}}}, kBob);
  ASSERT_FALSE(summary);
  EXPECT_TRUE(summary.error().starts_with("the roles of a room could not be read: ")) << summary.error();
}

TEST_F(KeyChangeSummaryTest, RoomNames) {
  EXPECT_EQ(room_name_or_unnamed(*store_, "kitchen"), "Kitchen");
  EXPECT_EQ(room_name_or_unnamed(*store_, "abcdefghij"), "Unnamed room (abcdefgh)");
  EXPECT_EQ(room_name_or_unnamed(*store_, "abc"), "Unnamed room (abc)");
  // Dropped last, because the checks above still need the names. The error then carries the full
  // id and not the unnamed label: a failed read is not the same as a missing name.
  run("DROP TABLE room_names", {});
  const auto name = room_name_or_unnamed(*store_, "kitchen");
  ASSERT_FALSE(name);
  EXPECT_TRUE(name.error().starts_with("the name of kitchen could not be read: ")) << name.error();
}

}  // namespace
}  // namespace nolvane::app::checks
