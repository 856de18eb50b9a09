/*
 * Checks read_role_record and role_record_hash against texts built from two valid records, an
 * ordinary one and a private chat. replaced swaps one fragment of such a text, and the result is
 * either read field by field or expected to fail with an exact message. Because messages are
 * compared whole, a reworded error or a reordered check in the reader shows up here.
 */
#include "proto/role_record.h"

#include <gtest/gtest.h>

namespace nolvane::proto {
namespace {

// Ids of 32 equal letters in ascending order, so that the list kAdmin, kOther is sorted and its
// reverse is not. One character more makes 33, which the rows below expect to be refused as an
// account id.
const std::string kOwner(32, 'a');
const std::string kAdmin(32, 'b');
const std::string kOther(32, 'c');

// An ordinary record as its writer lays it out.
const std::string kSettings =
    R"({"defaultAgents":"allowed","noAgents":[],"agentCeiling":null,"suspiciousOff":false,"agentFiles":"review"})";
// Valid as it stands, so a copy with one change fails for that change. The strings it is built
// from have to stay above it, because these objects are initialised in the order they are defined.
// kOwner occurs twice, under owner and by, so a replacement names the key as well to hit the right
// one.
const std::string kBase = R"({"room":"room-1","n":1,"prev":"","owner":")" + kOwner + R"(","admins":[")" +
                          kAdmin + R"("],"settings":)" + kSettings + R"(,"by":")" + kOwner +
                          R"(","at":1000})";
const std::string kChat = R"({"room":"dm","n":0,"prev":"","private":[")" + kAdmin + R"(",")" + kOther +
                          R"("],"by":")" + kAdmin + R"(","at":5})";

// Changes the first occurrence only, and works on its own copy, so kBase and kChat stay whole.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = text.find(from);
  // A fragment that is no longer in the base text fails the test here, instead of letting an
  // unchanged valid record pass for a broken one. The condition below keeps replace from throwing
  // on npos.
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ReadRoleRecord, ReadsBothForms) {
  // 600 is the highest ceiling allowed; the table below refuses 601.
  auto ordinary = read_role_record(replaced(kBase, "\"agentCeiling\":null", "\"agentCeiling\":600"));
  // ASSERT stops the test on failure, since reading fields through an expected that holds an error
  // is undefined.
  ASSERT_TRUE(ordinary) << ordinary.error();
  EXPECT_EQ(ordinary->room, "room-1");
  EXPECT_EQ(ordinary->n, 1u);
  EXPECT_EQ(ordinary->by, kOwner);
  EXPECT_EQ(ordinary->at, 1000);
  ASSERT_FALSE(ordinary->is_private());
  const auto& roles = std::get<OrdinaryRoles>(ordinary->form);
  EXPECT_EQ(roles.owner, kOwner);
  EXPECT_EQ(roles.admins, std::vector<std::string>{kAdmin});
  // An empty optional never equals a number, so this also proves the ceiling was set.
  EXPECT_EQ(roles.settings.agent_ceiling, 600);

  // Member order and whitespace are the writer's business, not the reader's.
  auto chat = read_role_record(" { \"at\": 5, \"by\": \"" + kAdmin + "\", \"private\": [\"" + kAdmin +
                               "\", \"" + kOther + "\"], \"prev\": \"\", \"n\": 0, \"room\": \"dm\" } ");
  ASSERT_TRUE(chat) << chat.error();
  ASSERT_TRUE(chat->is_private());
  // The extra parentheses keep the macro from splitting its argument at the comma in the template
  // arguments.
  EXPECT_EQ(std::get<PrivateRoles>(chat->form).people, (std::array<std::string, 2>{kAdmin, kOther}));
}

// Each row pairs a broken text with the message it must give. Some break two rules on purpose to
// fix the order of checks: with room replaced by x, the record both holds an unknown member and
// lacks a room, and the unknown member must win.
TEST(ReadRoleRecord, RefusesTheFirstBrokenRule) {
  struct Row {
    const char* name;
    std::string text;
    std::string error;
  };
  // Where a rule has a limit, rows sit just past it: ceilings 0 and 601 against 1 to 600, 63 hex
  // digits against 64, and 9223372036854775808, one more than the largest signed 64-bit value. 1.0
  // and 1e2 have whole values but are refused too, so n depends on how the number is written and
  // not just on its value.
  const Row rows[] = {
      // Boost.JSON and other readers keep the last of two keys; both sides must refuse instead.
      {"key twice at the top", replaced(kBase, "\"n\":1,", "\"n\":1,\"n\":1,"),
       "the role record has a field twice"},
      {"key twice in settings",
       replaced(kBase, "\"suspiciousOff\":false", "\"suspiciousOff\":false,\"suspiciousOff\":false"),
       "the role record has a field twice"},
      {"key twice before anything else is checked", R"({"room":"r","room":"s"})",
       "the role record has a field twice"},
      {"not JSON", "{", "the role record is not a JSON object"},
      {"trailing text", kBase + "x", "the role record is not a JSON object"},
      {"an array", "[1]", "the role record is not a JSON object"},
      {"both forms", replaced(kChat, "\"by\"", "\"settings\":{},\"by\""),
       "the role record names both an owner and a private list"},
      {"neither form", "{\"room\":\"r\",\"n\":0,\"prev\":\"\",\"by\":\"" + kOwner + "\",\"at\":1}",
       "the role record names neither an owner nor a private list"},
      {"unknown member before a missing room", replaced(kBase, "\"room\":\"room-1\"", "\"x\":1"),
       "the role record has a field it may not hold"},
      {"an ordinary member in a private chat", replaced(kChat, "\"by\"", "\"x\":1,\"by\""),
       "the role record has a field it may not hold"},
      {"no room", replaced(kBase, "\"room\":\"room-1\",", ""), "the role record has no room"},
      {"room not text", replaced(kBase, "\"room-1\"", "1"), "the role record's room is not text"},
      {"room not an id", replaced(kBase, "room-1", "room 1"), "the role record's room is not an id"},
      {"no n", replaced(kBase, "\"n\":1,", ""), "the role record has no n"},
      {"n with a fraction", replaced(kBase, "\"n\":1,", "\"n\":1.0,"),
       "the role record's n is not a whole number"},
      {"n with an exponent", replaced(kBase, "\"n\":1,", "\"n\":1e2,"),
       "the role record's n is not a whole number"},
      {"n negative", replaced(kBase, "\"n\":1,", "\"n\":-1,"), "the role record's n is not a whole number"},
      {"n of 2^63", replaced(kBase, "\"n\":1,", "\"n\":9223372036854775808,"),
       "the role record's n is too large"},
      {"no prev", replaced(kBase, "\"prev\":\"\",", ""), "the role record has no prev"},
      {"prev not text", replaced(kBase, "\"prev\":\"\"", "\"prev\":null"),
       "the role record's prev is not text"},
      {"prev in upper case", replaced(kBase, "\"prev\":\"\"", "\"prev\":\"" + std::string(64, 'A') + "\""),
       "the role record's prev is not a hash"},
      {"prev of 63", replaced(kBase, "\"prev\":\"\"", "\"prev\":\"" + std::string(63, 'a') + "\""),
       "the role record's prev is not a hash"},
      {"private of one", replaced(kChat, ",\"" + kOther + "\"]", "]"),
       "the role record's private is not two account ids"},
      {"private twice", replaced(kChat, kOther + "\"]", kAdmin + "\"]"),
       "the role record's private holds the same id twice"},
      {"private unsorted",
       replaced(kChat, "[\"" + kAdmin + "\",\"" + kOther + "\"]", "[\"" + kOther + "\",\"" + kAdmin + "\"]"),
       "the role record's private is not sorted"},
      {"no owner", replaced(kBase, "\"owner\":\"" + kOwner + "\",", ""), "the role record has no owner"},
      {"owner not an id", replaced(kBase, "\"owner\":\"" + kOwner, "\"owner\":\"" + kOwner + "0"),
       "the role record's owner is not an account id"},
      {"no admins", replaced(kBase, "\"admins\":[\"" + kAdmin + "\"],", ""), "the role record has no admins"},
      {"admins not a list", replaced(kBase, "[\"" + kAdmin + "\"]", "{}"),
       "the role record's admins is not a list"},
      {"admins twice", replaced(kBase, "[\"" + kAdmin + "\"]", "[\"" + kAdmin + "\",\"" + kAdmin + "\"]"),
       "the role record's admins holds a duplicate"},
      {"admins unsorted", replaced(kBase, "[\"" + kAdmin + "\"]", "[\"" + kOther + "\",\"" + kAdmin + "\"]"),
       "the role record's admins is not sorted"},
      {"admins not ids", replaced(kBase, "[\"" + kAdmin + "\"]", "[1]"),
       "the role record's admins is not a list of account ids"},
      {"owner among admins", replaced(kBase, "[\"" + kAdmin + "\"]", "[\"" + kOwner + "\"]"),
       "the role record lists the owner among the admins"},
      {"no settings", replaced(kBase, ",\"settings\":" + kSettings, ""), "the role record has no settings"},
      {"settings not an object", replaced(kBase, kSettings, "[]"),
       "the role record's settings is not an object"},
      {"unknown setting", replaced(kBase, "\"agentFiles\"", "\"x\":1,\"agentFiles\""),
       "the role record's settings has a field it may not hold"},
      {"no default agents", replaced(kBase, "\"defaultAgents\":\"allowed\",", ""),
       "the role record's settings has no defaultAgents"},
      {"default agents of another word", replaced(kBase, "\"allowed\"", "\"Allowed\""),
       "the role record's settings defaultAgents is neither allowed nor no agents"},
      {"no agents unsorted",
       replaced(kBase, "\"noAgents\":[]", "\"noAgents\":[\"" + kOther + "\",\"" + kAdmin + "\"]"),
       "the role record's settings noAgents is not sorted"},
      {"ceiling 0", replaced(kBase, "\"agentCeiling\":null", "\"agentCeiling\":0"),
       "the role record's settings agentCeiling is not a whole number from 1 to 600"},
      {"ceiling 601", replaced(kBase, "\"agentCeiling\":null", "\"agentCeiling\":601"),
       "the role record's settings agentCeiling is not a whole number from 1 to 600"},
      {"suspicious off as text", replaced(kBase, "\"suspiciousOff\":false", "\"suspiciousOff\":\"false\""),
       "the role record's settings suspiciousOff is not true or false"},
      {"agent files of another word", replaced(kBase, "\"review\"", "\"always\""),
       "the role record's settings agentFiles is not review, never or own"},
      {"no by", replaced(kBase, ",\"by\":\"" + kOwner + "\"", ""), "the role record has no by"},
      {"by not an id", replaced(kBase, "\"by\":\"" + kOwner, "\"by\":\"" + kOwner + "0"),
       "the role record's by is not an account id"},
      {"no at", replaced(kBase, ",\"at\":1000", ""), "the role record has no time at"},
      {"at negative", replaced(kBase, "\"at\":1000", "\"at\":-1"), "the role record is dated before 1970"},
      {"at with a fraction", replaced(kBase, "\"at\":1000", "\"at\":5.5"),
       "the role record's at is not a whole number"},
      {"at of 2^63", replaced(kBase, "\"at\":1000", "\"at\":9223372036854775808"),
       "the role record's at is not a whole number"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to a failure, which would otherwise point at the same line for all rows.
    SCOPED_TRACE(row.name);
    auto r = read_role_record(row.text);
    // Must stop before error() is called, which is undefined when the expected holds a value. It
    // ends the whole test, so rows after a wrongly accepted text are not run.
    ASSERT_FALSE(r.has_value());
    // A wrong message is noted and the loop goes on to the next row.
    EXPECT_EQ(r.error(), row.error);
  }
}

TEST(RoleRecordHash, IsSha256OfTheExactText) {
  // A fixed digest, so that a change of algorithm or to upper-case hex is caught.
  EXPECT_EQ(role_record_hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A space after the object is fine for the reader, as the chat text above shows, yet it must
  // change the hash, which covers bytes and not meaning.
  EXPECT_NE(role_record_hash(kBase), role_record_hash(kBase + " "));
}

}  // namespace
}  // namespace nolvane::proto
