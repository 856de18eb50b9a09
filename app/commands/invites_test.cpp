/*
 * Feeds JSON text to the three payload readers, for the list, for an invitation made and for one
 * mailed, and compares the outcome as a single string. One helper per reader parses the text,
 * calls the reader and turns either result into words: the value on success, or "error: " and the
 * error's own text. Each test runs a table of payloads through its helper, so a new case is a new
 * row. The wanted error texts are exact, which pins the wording and, where two members are bad,
 * which of them is read first. No state passes from one row to the next.
 */
#include "app/commands/invites.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nolvane::app::commands {
namespace {

// Parses a row's text before any reader sees it. Text that is not JSON throws instead of returning
// an error, so a typing slip in a table cannot pass for a payload the reader refused. The other
// two helpers use it as well, whatever its name says.
json::Value invites_payload(std::string_view text) {
  auto value = json::parse(text);
  if (!value) throw std::runtime_error("bad test JSON: " + value.error());
  // The value is moved out of the expected, which is a local about to end; returning *value
  // plainly would copy the parsed tree.
  return std::move(*value);
}

// This side knows one person by name.
std::optional<std::string> known_name(std::string_view person) {
  // Matches the thirty-two c's that two rows send as usedBy. The row with thirty-two d's gets
  // nullopt here, so its text has to come from usedByNickname, dan.200.
  if (person == std::string(32, 'c')) return "Carol Lee";
  return std::nullopt;
}

// Folds success and failure into one string, so that a row needs one wanted text and not a flag
// beside it. The "error: " prefix keeps the two apart, since a list is written as a JSON object
// and begins with a brace.
std::string invites_read_text(std::string_view text) {
  // The parsed payload is a temporary that ends with this statement, while the list is used after
  // it. The list must therefore hold its own text and not views into the payload.
  auto list = read_invite_list(invites_payload(text), known_name);
  if (!list) return "error: " + list.error().to_string();
  return rows::to_json(*list);
}

// Covers the three ways a member can go: kept, left out, or failing the call. A null nextAt,
// expires or usedAt disappears from the result, while a null takenBack comes out as false. A wrong
// type is never taken as absent: nextAt given as text or true is an error, and so is takenBack
// given as 1.
TEST(InviteList, ReadsThePayloadStrictlyInItsOrder) {
  // The members point at string literals, which live as long as the program, so the rows can be
  // plain constants without owning anything.
  struct Row {
    const char* name;
    const char* payload;
    const char* want;  // the list as the screens get it, or "error: " and the text
  };
  // The numbers sit on the edges. For left and perMonth, 4294967295 (2^32 - 1) is kept and
  // 4294967296 gets the "too large" text, whereas -1 and 1.5 count as no whole number at all. For
  // nextAt, 9223372036854775808 is 2^63, one more than a signed 64-bit integer holds, and is
  // refused with the same text as 1.5. Times have no lower limit: created -4 and expires -1 are
  // kept. In the row with one bad element the first has no takenBack and still passes, since the
  // error named is the second one's usedAt.
  const Row rows[] = {
      {"empty list without nextAt", R"({"left":3,"perMonth":5,"invites":[]})",
       R"({"left":3,"perMonth":5,"invites":[]})"},
      {"nextAt null is absent", R"({"left":0,"perMonth":5,"nextAt":null,"invites":[]})",
       R"({"left":0,"perMonth":5,"invites":[]})"},
      {"nextAt kept", R"({"left":0,"perMonth":5,"nextAt":1700000000000,"invites":[]})",
       R"({"left":0,"perMonth":5,"nextAt":1700000000000,"invites":[]})"},
      {"the largest left", R"({"left":4294967295,"perMonth":4294967295,"invites":[]})",
       R"({"left":4294967295,"perMonth":4294967295,"invites":[]})"},
      {"elements in the relay's order",
       R"({"left":1,"perMonth":5,"invites":[{"id":"z","created":9,"expires":null,"usedAt":12,"takenBack":null},)"
       R"({"id":"a","created":-4,"expires":-1,"takenBack":true}]})",
       R"({"left":1,"perMonth":5,"invites":[{"id":"z","created":9,"usedAt":12,"takenBack":false},)"
       R"({"id":"a","created":-4,"expires":-1,"takenBack":true}]})"},
      {"used by a person known here",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false,)"
       R"("usedBy":"cccccccccccccccccccccccccccccccc","usedByNickname":"carol.100"}]})",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false,)"
       R"("usedBy":"Carol Lee"}]})"},
      {"used by a person known by the relay's nickname",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false,)"
       R"("usedBy":"dddddddddddddddddddddddddddddddd","usedByNickname":"dan.200"}]})",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false,)"
       R"("usedBy":"dan.200"}]})"},
      // Never the bare id.
      {"used by an id without a nickname",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false,)"
       R"("usedBy":"cccccccccccccccccccccccccccccccc"}]})",
       R"({"left":1,"perMonth":5,"invites":[{"id":"a","created":1,"usedAt":2,"takenBack":false}]})"},
      {"left -1", R"({"left":-1,"perMonth":5,"invites":[]})",
       "error: the server sent something unexpected: an answer has no whole number left"},
      {"left 2^32", R"({"left":4294967296,"perMonth":5,"invites":[]})",
       "error: the server sent something unexpected: an answer's left is too large: 4294967296"},
      {"left a fraction", R"({"left":1.5,"perMonth":5,"invites":[]})",
       "error: the server sent something unexpected: an answer has no whole number left"},
      {"left missing", R"({"perMonth":5,"invites":[]})",
       "error: the server sent something unexpected: an answer has no whole number left"},
      // left is read before perMonth.
      {"both bad", R"({"left":"3","perMonth":-5,"invites":[]})",
       "error: the server sent something unexpected: an answer has no whole number left"},
      {"perMonth 2^32", R"({"left":3,"perMonth":4294967296,"invites":[]})",
       "error: the server sent something unexpected: an answer's perMonth is too large: 4294967296"},
      {"nextAt 1.5", R"({"left":3,"perMonth":5,"nextAt":1.5,"invites":[]})",
       "error: the server sent something unexpected: an answer's nextAt is not a whole number"},
      {"nextAt as text", R"({"left":3,"perMonth":5,"nextAt":"1700000000000","invites":[]})",
       "error: the server sent something unexpected: an answer's nextAt is not a number"},
      {"nextAt beyond 64 bits", R"({"left":3,"perMonth":5,"nextAt":9223372036854775808,"invites":[]})",
       "error: the server sent something unexpected: an answer's nextAt is not a whole number"},
      // nextAt is read before the list.
      {"nextAt bad and no list", R"({"left":3,"perMonth":5,"nextAt":true})",
       "error: the server sent something unexpected: an answer's nextAt is not a number"},
      {"no invites", R"({"left":3,"perMonth":5})",
       "error: the server sent something unexpected: an invites answer has no invites"},
      {"invites an object", R"({"left":3,"perMonth":5,"invites":{}})",
       "error: the server sent something unexpected: an invites answer has no invites"},
      {"not an object", R"([])",
       "error: the server sent something unexpected: an answer has no whole number left"},
      {"takenBack 1", R"({"left":3,"perMonth":5,"invites":[{"id":"a","created":1,"takenBack":1}]})",
       "error: the server sent something unexpected: an answer's takenBack is not true or false"},
      // One bad element fails the whole call, also after good ones.
      {"one bad element",
       R"({"left":3,"perMonth":5,"invites":[{"id":"a","created":1},{"id":"b","created":2,"usedAt":"x"}]})",
       "error: the server sent something unexpected: an answer's usedAt is not a number"},
      {"an element without an id", R"({"left":3,"perMonth":5,"invites":[{"id":7,"created":1}]})",
       "error: the server sent something unexpected: an answer has no text id"},
      {"an element that is no object", R"({"left":3,"perMonth":5,"invites":["a"]})",
       "error: the server sent something unexpected: an answer has no text id"},
      {"created a fraction", R"({"left":3,"perMonth":5,"invites":[{"id":"a","created":1.5}]})",
       "error: the server sent something unexpected: an answer has no whole number created"},
      {"created missing", R"({"left":3,"perMonth":5,"invites":[{"id":"a","expires":1}]})",
       "error: the server sent something unexpected: an answer has no whole number created"},
      // expires is read before usedAt.
      {"expires before usedAt",
       R"({"left":3,"perMonth":5,"invites":[{"id":"a","created":1,"expires":0.5,"usedAt":"x"}]})",
       "error: the server sent something unexpected: an answer's expires is not a whole number"},
  };
  // The trace puts the row's name into a failure message, and EXPECT_EQ lets the remaining rows
  // run after a mismatch. Only an exception, such as the one for text that is not JSON, ends the
  // whole table early.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(invites_read_text(row.payload), row.want);
  }
}

// Writes a made invitation through rows::to_json, so the comparison also shows that no code member
// is left in what the screens get.
std::string made_invite_text(std::string_view text) {
  auto made = read_made_invite(invites_payload(text));
  if (!made) return "error: " + made.error().to_string();
  return rows::to_json(*made);
}

// MailedInvite is put into words by hand here, with a different ending for each state of expires,
// so that a missing time cannot be confused with a time of 0.
std::string mailed_invite_text(std::string_view text) {
  auto mailed = read_mailed_invite(invites_payload(text));
  if (!mailed) return "error: " + mailed.error().to_string();
  // The parentheses are needed because + binds tighter than the conditional operator. With id i2
  // and expires 7 the result is "i2 until 7"; with no expires it is "i2 without expiry".
  return mailed->id + (mailed->expires ? " until " + std::to_string(*mailed->expires) : " without expiry");
}

// A code must be present as text even though the result never carries it, so a payload without one
// fails although everything the screens need is there.
TEST(MadeInvite, ReadsIdCodeLinkExpiresStrictlyAndDropsTheCode) {
  struct Row {
    const char* name;
    const char* payload;
    // A null pointer here marks a row that must fail; its text is then looked up by name in the
    // errors map below.
    const char* want;  // the InviteLink as the screens get it, or "error: " and the text
  };
  const std::string unexpected = "error: the server sent something unexpected: ";
  // Absent and null expires give the same result, and -5 is kept, so the reader sets no lower
  // limit. The link is only required to be text: a bare "l" passes. In the last row the code is
  // missing and expires is text, and the wanted error is the code's.
  const Row rows[] = {
      {"all members", R"({"id":"i1","code":"c0de","link":"https://r.example/join/c0de","expires":99})",
       R"({"id":"i1","link":"https://r.example/join/c0de","expires":99})"},
      {"expires absent", R"({"id":"i1","code":"c","link":"l"})", R"({"id":"i1","link":"l"})"},
      {"expires null", R"({"id":"i1","code":"c","link":"l","expires":null})", R"({"id":"i1","link":"l"})"},
      {"expires -5 kept", R"({"id":"i1","code":"c","link":"l","expires":-5})",
       R"({"id":"i1","link":"l","expires":-5})"},
      {"expires 1.5", R"({"id":"i1","code":"c","link":"l","expires":1.5})", nullptr},
      {"expires 2^63", R"({"id":"i1","code":"c","link":"l","expires":9223372036854775808})", nullptr},
      {"expires text", R"({"id":"i1","code":"c","link":"l","expires":"x"})", nullptr},
      {"expires a list", R"({"id":"i1","code":"c","link":"l","expires":[1]})", nullptr},
      {"code absent", R"({"id":"i1","link":"l","expires":1})", nullptr},
      {"code 7", R"({"id":"i1","code":7,"link":"l","expires":1})", nullptr},
      {"no link", R"({"id":"i1","code":"c","expires":1})", nullptr},
      {"no id", R"({"code":"c","link":"l"})", nullptr},
      // Read in order: the code fails before the link and expires.
      {"code and expires bad", R"({"id":"i1","link":"l","expires":"x"})", nullptr},
  };
  // Holds the part of each error after the shared prefix, keyed by the row's name. A failing row
  // therefore lives in two places, and renaming it in one means renaming it in the other.
  const std::map<std::string, std::string> errors = {
      {"expires 1.5", "an answer's expires is not a whole number"},
      {"expires 2^63", "an answer's expires is not a whole number"},
      {"expires text", "an answer's expires is not a number"},
      {"expires a list", "an answer's expires is not a number"},
      {"code absent", "an answer has no text code"},
      {"code 7", "an answer has no text code"},
      {"no link", "an answer has no text link"},
      {"no id", "an answer has no text id"},
      {"code and expires bad", "an answer has no text code"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // For the row "code 7" this joins the prefix and "an answer has no text code". The at() call
    // throws for a name the map lacks, so a failing row without an entry breaks the test instead
    // of comparing with an empty text.
    const std::string want = row.want ? std::string(row.want) : unexpected + errors.at(row.name);
    EXPECT_EQ(made_invite_text(row.payload), want);
  }
}

// The id is required and expires is optional, as with a made invitation, but no code or link is
// asked for: a payload of these two members alone is enough.
TEST(MailedInvite, ReadsIdThenExpires) {
  struct Row {
    const char* name;
    const char* payload;
    const char* want;
  };
  // A fraction such as 0.5 is an error and is not rounded to 0, which would read as a real time.
  const Row rows[] = {
      {"both", R"({"id":"i2","expires":7})", "i2 until 7"},
      {"expires null", R"({"id":"i2","expires":null})", "i2 without expiry"},
      {"no id", R"({"expires":7})", "error: the server sent something unexpected: an answer has no text id"},
      {"expires a fraction", R"({"id":"i2","expires":0.5})",
       "error: the server sent something unexpected: an answer's expires is not a whole number"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(mailed_invite_text(row.payload), row.want);
  }
}

}  // namespace
}  // namespace nolvane::app::commands
