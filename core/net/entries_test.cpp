#include "core/net/entries.h"

#include <gtest/gtest.h>

#include "core/net/test_answers.h"

namespace nolvane::core::net {
namespace {

using testing::js;
using testing::kAgent;
using testing::kDevice;

// Stands in for the role-record reader: a record text of "{}" or longer reads.
expected<void, std::string> check_record(std::string_view text) {
  if (text.starts_with("{")) return {};
  // The same sentence closes the "role unreadable" and roles chain expectations below, which shows
  // that the reader's own text is carried into the NetError.
  return unexpected(std::string("expected value at line 1 column 1"));
}

// Folds both outcomes into one string so that a table row can expect either "ok" or a complete
// error text. to_string() puts the words of the Unexpected kind in front, hence the prefix `u` in
// the expectations.
std::string shown(const expected<RoomEntry, NetError>& r) { return r ? "ok" : r.error().to_string(); }

// The good rows mark the edges: seq 0 is valid, a time may be negative, and null for record,
// change or repair counts as absent. The bad rows pin the exact sentence, so a row also fails when
// a different rule answers for it.
TEST(NetEntries, EntryRulesInOrder) {
  const std::string u = "the server sent something unexpected: ";
  struct Row {
    const char* name;
    std::string entry;
    std::string want;
  };
  // Holds the three shared fields without braces; each row that uses it adds its own opening
  // brace, further fields and closing brace. The row for missing bytes adds nothing but the
  // braces.
  const std::string base = R"("seq":4,"at":-5,"from":"x")";
  // The time 9223372036854775808 is 2^63, one above the largest signed 64-bit value, and must be
  // refused instead of wrapping to a negative time. In a role entry, null bytes pass as absent,
  // but a change mark of false is still a mark and is refused.
  const Row rows[] = {
      {"message", "{" + base + R"(,"bytes":"AQ==","record":null,"change":null,"repair":null})", "ok"},
      {"seq zero", R"({"seq":0,"at":1,"from":"x","bytes":"AQ=="})", "ok"},
      {"seq negative", R"({"seq":-1,"at":1,"from":"x","bytes":"AQ=="})",
       u + "an answer has no whole number seq"},
      {"seq fraction", R"({"seq":1.5,"at":1,"from":"x","bytes":"AQ=="})",
       u + "an answer has no whole number seq"},
      {"at fraction", R"({"seq":1,"at":1.5,"from":"x","bytes":"AQ=="})", u + "an entry has no time"},
      {"at too large", R"({"seq":1,"at":9223372036854775808,"from":"x","bytes":"AQ=="})",
       u + "an entry has no time"},
      {"from missing", R"({"seq":1,"at":1,"bytes":"AQ=="})", u + "an answer has no text from"},
      {"empty bytes", "{" + base + R"(,"bytes":""})", u + "an entry has no bytes"},
      {"bytes not base64", "{" + base + R"(,"bytes":"AQ="})", u + "the bytes in an answer is not base64"},
      {"bytes missing", "{" + base + "}", u + "an answer has no text bytes"},
      {"repair negative", "{" + base + R"(,"bytes":"AQ==","repair":{"at":-1}})",
       u + "a repair entry has no place"},
      {"repair fraction", "{" + base + R"(,"bytes":"AQ==","repair":{"at":2.5}})",
       u + "a repair entry has no place"},
      {"repair bare number", "{" + base + R"(,"bytes":"AQ==","repair":3})",
       u + "a repair entry has no place"},
      {"change in capitals", "{" + base + R"(,"bytes":"AQ==","change":"Room"})",
       u + "an entry's change mark is not \"room\""},
      {"change true", "{" + base + R"(,"bytes":"AQ==","change":true})",
       u + "an entry's change mark is not \"room\""},
      {"role entry", "{" + base + R"(,"bytes":null,"record":{"record":"{}","sig":"ab"},"repair":{"at":1}})",
       "ok"},
      {"role with bytes", "{" + base + R"(,"bytes":"AQ==","record":{"record":"{}","sig":"ab"}})",
       u + "a role entry also carries bytes"},
      {"role with change", "{" + base + R"(,"record":{"record":"{}","sig":"ab"},"change":false})",
       u + "a role entry also carries a room-change mark"},
      {"role without record text", "{" + base + R"(,"record":{"sig":"ab"}})",
       u + "a signed role record has no record"},
      {"role without sig", "{" + base + R"(,"record":{"record":"{}","sig":1}})",
       u + "a signed role record has no signature"},
      {"role unreadable", "{" + base + R"(,"record":{"record":"x","sig":"ab"}})",
       u + "room r1 sent a role entry whose record cannot be read: expected value at line 1 column 1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch.
    EXPECT_EQ(shown(RoomEntry::parse(js(row.entry), "r1", check_record)), row.want);
  }
}

// Three entries are read: a message from an agent, a message from a device and a role entry. The
// unknown field "other" in the first must not make it fail.
TEST(NetEntries, EntryFields) {
  auto m = RoomEntry::parse(js(std::string(R"({"seq":7,"at":-5,"from":")") + kAgent +
                               R"(","bytes":"AQI=","change":"room","repair":{"at":3},"other":1})"),
                            "r", check_record);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->seq, 7u);
  EXPECT_EQ(m->at, -5);
  EXPECT_TRUE(m->from_agent);
  // "AQI=" is base64 for the two bytes 1 and 2.
  EXPECT_EQ(m->bytes, (Bytes{1, 2}));
  EXPECT_TRUE(m->change);
  // Comparing the optional with a plain number also fails when it is empty, so no separate
  // has_value check is needed.
  EXPECT_EQ(m->repair, 3u);
  EXPECT_FALSE(m->is_role_entry());

  auto d = RoomEntry::parse(js(std::string(R"({"seq":1,"at":1,"from":")") + kDevice + R"(","bytes":"AQ=="})"),
                            "r", check_record);
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->from_agent);
  // With no change field in the JSON, the mark stays false.
  EXPECT_FALSE(d->change);

  auto role =
      RoomEntry::parse(js(R"({"seq":0,"at":1,"from":"not an identity","record":{"record":"{}","sig":"ab"},
    "repair":{"at":1}})"),
                       "r", check_record);
  ASSERT_TRUE(role);
  // A sender that is no identity at all does not fail the entry: the text is kept as it came and
  // only the agent flag stays false.
  EXPECT_FALSE(role->from_agent);
  EXPECT_EQ(role->from, "not an identity");
  EXPECT_TRUE(role->bytes.empty());
  // The JSON does carry a repair mark, yet a role entry reads without it; the mark is dropped, not
  // refused.
  EXPECT_FALSE(role->repair.has_value());
  EXPECT_EQ(role->record, (records::SignedRoleRecord{"{}", "ab"}));
}

TEST(NetEntries, ListsFailWholeAtTheFirstBadElement) {
  // The second element has a valid seq but no at, so it fails on the time. The good first element
  // is not handed back.
  auto entries = read_entries(*js(R"([{"seq":1,"at":1,"from":"x","bytes":"AQ=="},{"seq":2}])").if_array(),
                              "r", check_record);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().text(), "an entry has no time");
  // An empty list is a success with no elements, not an error.
  EXPECT_TRUE(read_entries(json::Array{}, "r", check_record)->empty());

  auto chain = read_roles_chain(*js(R"([{"record":"{}","sig":"a"},{"record":"x","sig":"b"}])").if_array(),
                                "r9", check_record);
  ASSERT_FALSE(chain);
  // The chain reader uses the same check as the entries but its own sentence, and the room name
  // given to the call, r9, appears in it.
  EXPECT_EQ(chain.error().text(),
            "room r9 sent a role record that cannot be read: expected value at line 1 column 1");

  struct Row {
    TextList which;
    const char* text;
  };
  const Row rows[] = {
      {TextList::Rejoins, "a read answer's rejoins holds something that is not an identity"},
      {TextList::Removals, "a read answer's removals holds something that is not an identity"},
      {TextList::Stranded, "a read answer's stranded holds something that is not an identity"},
      {TextList::AgentsReady, "a read answer's agentsReady holds something that is not an agent key"},
      {TextList::HolderAdmins, "a read answer's holders names an admin that is not an id"},
      {TextList::RemovedDevices, "the removeDevice answer holds an identity that is not a string"},
  };
  // Two good texts come before the number, so each kind of list has to reject the whole list for a
  // fault in its last element.
  const json::Value bad = js(R"(["a","b",3])");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto r = read_text_list(*bad.if_array(), row.which);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), NetError::unexpected(row.text));
    // The second text is no identity, key or id, and still reads: for every kind in the table only
    // the JSON type counts.
    EXPECT_EQ(*read_text_list(*js(R"(["a","not/checked"])").if_array(), row.which),
              (std::vector<std::string>{"a", "not/checked"}));
  }
}

// One row type serves both tables; their error texts are given without the prefix, since
// NetError::unexpected adds it only when the error is written out.
TEST(NetEntries, KeyResetsAndInvites) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
  };
  // Two sentences cover a bad time: -1 is a whole number but negative, while 1.5 and 2^63 do not
  // read as a signed 64-bit number at all and count as no time.
  const Row resets[] = {
      {"empty at zero", R"({"people":[],"at":0})", nullptr},
      {"negative at", R"({"people":[],"at":-1})", "a keyResets answer has a negative time"},
      {"fractional at", R"({"people":[],"at":1.5})", "a keyResets answer has no time"},
      {"at above i64", R"({"people":[],"at":9223372036854775808})", "a keyResets answer has no time"},
      {"no people", R"({"at":1})", "a keyResets answer has no people list"},
      {"person not text", R"({"people":["a",1],"at":1})",
       "a keyResets answer names something that is not an account id"},
  };
  for (const Row& row : resets) {
    SCOPED_TRACE(row.name);
    auto r = parse_key_resets_answer(js(row.text));
    if (row.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      // ASSERT leaves the test here, because asking a successful result for its error on the next
      // line would not be valid.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), NetError::unexpected(row.error));
    }
  }
  EXPECT_EQ(*parse_key_resets_answer(js(R"({"people":["p1","p2"],"at":9})")), (KeyResets{{"p1", "p2"}, 9}));

  // Unlike the keyResets time, `created` may be negative. A null usedAt reads like an absent one.
  const Row invites[] = {
      {"bare", R"({"id":"i","created":-4})", nullptr},
      {"all", R"({"id":"i","created":1,"expires":2,"usedAt":null,"takenBack":true})", nullptr},
      {"no id", R"({"created":1})", "an answer has no text id"},
      {"created fraction", R"({"id":"i","created":1.5})", "an answer has no whole number created"},
      {"expires text", R"({"id":"i","created":1,"expires":"2"})", "an answer's expires is not a number"},
      {"usedAt fraction", R"({"id":"i","created":1,"usedAt":2.5})",
       "an answer's usedAt is not a whole number"},
      {"takenBack text", R"({"id":"i","created":1,"takenBack":"yes"})",
       "an answer's takenBack is not true or false"},
  };
  for (const Row& row : invites) {
    SCOPED_TRACE(row.name);
    auto r = parse_invites_answer(js(row.text));
    if (row.error == nullptr) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), NetError::unexpected(row.error));
    }
  }
  // The two fields left out of the braces, used_by and used_by_nickname, default to empty, so the
  // comparison also demands that the reader left them empty.
  EXPECT_EQ(*parse_invites_answer(js(R"({"id":"i","created":-4})")), (InviteView{"i", -4, {}, {}, false}));
  EXPECT_EQ(*parse_invites_answer(js(R"({"id":"i","created":1,"expires":2,"takenBack":true})")),
            (InviteView{"i", 1, 2, {}, true}));
}

}  // namespace
}  // namespace nolvane::core::net
