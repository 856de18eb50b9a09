// The read answer's two forms and every malformed member, one table over
// the away answer's and the page's rules, checked in the order the reader
// takes them.
#include "core/net/read_answer.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/json.h"
#include "core/net/test_answers.h"
#include "core/records/role_record.h"

namespace nolvane::core::net {
namespace {

using testing::kU;

// "AQ==" is base64 for the single byte 01. The seq of 3 is what the full page row looks for.
const std::string kEntry = R"({"seq":3,"at":5,"from":"p/d","bytes":"AQ=="})";

// A role record travels as JSON text inside a JSON string, so its own quotes must be escaped
// before it is put into a payload.
std::string quoted(const std::string& text) { return json::write(json::Value(text)); }

// The first field is "r", the same text that read() passes as the room. The result is the same on
// each call, so the full page row can build the record once for the payload and again for the
// comparison.
std::string valid_record() {
  const std::string owner(32, 'a');
  return records::RoleRecord{"r", 0, "", records::RoleRecord::Ordinary{owner, {}, {}}, owner, 5}.to_text();
}

// Adds the envelope and the closing brace, so `rest` holds bare members without a leading comma.
// With "ok":null the parsed text is {"t":"re","id":1,"ok":null}. The parse result is used
// unchecked: a row must be well-formed JSON even where its content is wrong.
Answer parsed_answer(const std::string& rest) {
  return Answer::parse(*json::parse(R"({"t":"re","id":1,)" + rest + "}"));
}

// The payload is pasted in as raw JSON, so the word null stands for a null payload. The room "r"
// turns up again in the expected text of the unreadable role record row.
expected<ReadAnswer, NetError> read(const std::string& payload) {
  return read_answer_of(parsed_answer(R"("ok":)" + payload), "r");
}

// Needs a successful result, so it is called only after the ASSERT_TRUE in the loop. If the answer
// is of the other form, std::get throws and the test fails. The reference points into `got`.
const AwayAnswer& away_of(const expected<ReadAnswer, NetError>& got) { return std::get<AwayAnswer>(*got); }
const PageAnswer& page_of(const expected<ReadAnswer, NetError>& got) { return std::get<PageAnswer>(*got); }

// Runs every row through the same loop: a row with an error text must fail with it, a row without
// one must read and then pass its own check.
TEST(ReadAnswer, ReadsBothFormsAndRefusesEachMalformedMember) {
  using Check = std::function<void(const expected<ReadAnswer, NetError>&)>;
  // A row uses either `error` or `check`; failing rows leave `check` as an empty function, which
  // must not be called.
  struct Row {
    const char* name;
    std::string payload;
    std::string error;  // empty: the answer reads, and `check` holds
    Check check;
  };
  // Captures `want` by value because the returned check is stored in the table and runs long after
  // this call has ended.
  const auto epoch_is = [](std::optional<std::uint64_t> want) -> Check {
    return [want](const auto& got) { EXPECT_EQ(away_of(got).kept_from_epoch, want); };
  };
  // Compares the optional itself, so a group that was dropped is told apart from one that holds
  // bytes.
  const auto group_is = [](std::optional<Bytes> want) -> Check {
    return [want](const auto& got) { EXPECT_EQ(away_of(got).kept_from_group, want); };
  };
  // Left open on purpose: each row adds one member and closes both the away object and the payload
  // with "}}". The two required places are valid, so only the added member decides the outcome.
  const std::string away_base = R"({"away":{"missedFrom":10,"keptFrom":50,)";
  // Leaves out "more", which is read last. A row with a bad earlier member must report that
  // member; if the reader let it through, the error would become "a read answer has no more" and
  // the row would fail.
  const std::string no_more = R"({"entries":[],)";
  // Bad required members carry an error text, whereas a bad epoch or group still reads and is
  // checked to be none. The epoch limits sit next to each other: 18446744073709551615 is the
  // largest 64-bit value and reads, one more gives none. The page rows follow the order in which
  // the reader takes the members, each spoiling one member at a time, except the row that spoils
  // two to show which fault wins.
  const Row rows[] = {
      // ---- the away answer ----
      {"away with entries beside it", R"({"away":{"missedFrom":10,"keptFrom":50},"entries":5,"more":1})", "",
       [](const auto& got) { EXPECT_EQ(away_of(got), (AwayAnswer{10, 50, std::nullopt, std::nullopt})); }},
      {"away null", R"({"away":null})", kU + "an answer has no whole number missedFrom", {}},
      {"away not an object", R"({"away":5})", kU + "an answer has no whole number missedFrom", {}},
      {"missedFrom negative",
       R"({"away":{"missedFrom":-1,"keptFrom":50}})",
       kU + "an answer has no whole number missedFrom",
       {}},
      {"missedFrom a fraction",
       R"({"away":{"missedFrom":1.5,"keptFrom":50}})",
       kU + "an answer has no whole number missedFrom",
       {}},
      {"missedFrom a text",
       R"({"away":{"missedFrom":"10","keptFrom":50}})",
       kU + "an answer has no whole number missedFrom",
       {}},
      {"keptFrom missing",
       R"({"away":{"missedFrom":10}})",
       kU + "an answer has no whole number keptFrom",
       {}},
      {"epoch text", away_base + R"("keptFromEpoch":"7"}})", "", epoch_is(7)},
      {"epoch with a plus", away_base + R"("keptFromEpoch":"+7"}})", "", epoch_is(7)},
      {"epoch the largest", away_base + R"("keptFromEpoch":"18446744073709551615"}})", "",
       epoch_is(UINT64_MAX)},
      {"epoch a JSON number", away_base + R"("keptFromEpoch":7}})", "", epoch_is(std::nullopt)},
      {"epoch with a minus", away_base + R"("keptFromEpoch":"-7"}})", "", epoch_is(std::nullopt)},
      {"epoch with a space", away_base + R"("keptFromEpoch":"7 "}})", "", epoch_is(std::nullopt)},
      {"epoch empty", away_base + R"("keptFromEpoch":""}})", "", epoch_is(std::nullopt)},
      {"epoch a bare plus", away_base + R"("keptFromEpoch":"+"}})", "", epoch_is(std::nullopt)},
      {"epoch above 64 bits", away_base + R"("keptFromEpoch":"18446744073709551616"}})", "",
       epoch_is(std::nullopt)},
      {"group mixed case", away_base + R"("keptFromGroup":"0A0b"}})", "", group_is(Bytes{0x0a, 0x0b})},
      {"group empty", away_base + R"("keptFromGroup":""}})", "", group_is(std::nullopt)},
      {"group odd length", away_base + R"("keptFromGroup":"0a0"}})", "", group_is(std::nullopt)},
      {"group not hex", away_base + R"("keptFromGroup":"zz"}})", "", group_is(std::nullopt)},
      {"group a number", away_base + R"("keptFromGroup":10}})", "", group_is(std::nullopt)},
      // ---- the page ----
      {"the least page", R"({"entries":[],"more":false})", "",
       [](const auto& got) {
         // A default PageAnswer has empty lists, both optionals unset and more false, so this one
         // comparison covers every member the payload leaves out.
         EXPECT_EQ(page_of(got), PageAnswer{});
         EXPECT_FALSE(page_of(got).agents_ready.has_value());
         EXPECT_FALSE(page_of(got).holders.has_value());
       }},
      {"a full page",
       R"({"entries":[)" + kEntry + R"(],"rejoins":["p/a"],"rolesChain":[{"record":)" +
           quoted(valid_record()) +
           R"(,"sig":"ab"}],"removals":["p/b"],"stranded":["p/c"],"agentsReady":[],)" +
           R"("holders":{"owner":null,"admins":["q"]},"more":true})",
       "",
       [](const auto& got) {
         // The payload fills each member with a different value, so a list read into the wrong
         // member would show up in the comparisons below.
         const PageAnswer& p = page_of(got);
         // Stops this check before the index below if the entry is missing. An ASSERT inside the
         // lambda leaves only the lambda, and the loop goes on to the next row.
         ASSERT_EQ(p.entries.size(), 1u);
         EXPECT_EQ(p.entries[0].seq, 3u);
         EXPECT_EQ(p.rejoins, std::vector<std::string>{"p/a"});
         ASSERT_EQ(p.roles_chain.size(), 1u);
         // Compares the record text as a whole: the reader parses it to see that it can be read
         // but keeps the text it received.
         EXPECT_EQ(p.roles_chain[0], (records::SignedRoleRecord{valid_record(), "ab"}));
         EXPECT_EQ(p.removals, std::vector<std::string>{"p/b"});
         EXPECT_EQ(p.stranded, std::vector<std::string>{"p/c"});
         // An unset optional never equals a vector, not even an empty one, so this also proves
         // that the list was present.
         EXPECT_EQ(p.agents_ready, std::vector<std::string>{});  // present and empty
         // The null owner arrives as an unset optional, while the admins list beside it is still
         // read.
         EXPECT_EQ(p.holders, (records::RoleHolders{std::nullopt, {"q"}}));
         EXPECT_TRUE(p.more);
       }},
      {"null lists are empty",
       R"({"entries":[],"rejoins":null,"removals":null,"stranded":null,"rolesChain":null,)"
       R"("agentsReady":null,"holders":null,"more":false})",
       "", [](const auto& got) { EXPECT_EQ(page_of(got), PageAnswer{}); }},
      {"an owner", R"({"entries":[],"holders":{"owner":"o","admins":[]},"more":false})", "",
       [](const auto& got) { EXPECT_EQ(page_of(got).holders, (records::RoleHolders{"o", {}})); }},
      {"no payload", "null", kU + "a read answer has no entries", {}},
      {"entries missing", R"({"more":false})", kU + "a read answer has no entries", {}},
      {"entries an object", R"({"entries":{},"more":false})", kU + "a read answer has no entries", {}},
      // The entries are read first: their fault is the one reported.
      {"entries missing and rejoins bad",
       R"({"rejoins":5,"more":false})",
       kU + "a read answer has no entries",
       {}},
      {"an entry without bytes",
       R"({"entries":[{"seq":1,"at":1,"from":"x"}],"more":false})",
       kU + "an answer has no text bytes",
       {}},
      {"rejoins an object", no_more + R"("rejoins":{}})", kU + "a read answer's rejoins is not a list", {}},
      {"rejoins with a number",
       no_more + R"("rejoins":["p/a",1]})",
       kU + "a read answer's rejoins holds something that is not an identity",
       {}},
      {"rolesChain a text",
       no_more + R"("rolesChain":"x"})",
       kU + "a read answer's rolesChain is not a list",
       {}},
      {"a role item without record",
       no_more + R"("rolesChain":[{"sig":"ab"}]})",
       kU + "a signed role record has no record",
       {}},
      {"a role item without sig",
       no_more + R"("rolesChain":[{"record":"{}"}]})",
       kU + "a signed role record has no signature",
       {}},
      {"an unreadable role record",
       no_more + R"("rolesChain":[{"record":"{}","sig":"ab"}],"more":false})",
       kU + "room r sent a role record that cannot be read: ",
       {}},
      {"removals a number", no_more + R"("removals":1})", kU + "a read answer's removals is not a list", {}},
      {"removals with null",
       no_more + R"("removals":[null]})",
       kU + "a read answer's removals holds something that is not an identity",
       {}},
      {"stranded true", no_more + R"("stranded":true})", kU + "a read answer's stranded is not a list", {}},
      {"stranded with a list",
       no_more + R"("stranded":[[]]})",
       kU + "a read answer's stranded holds something that is not an identity",
       {}},
      {"agentsReady an object",
       no_more + R"("agentsReady":{}})",
       kU + "a read answer's agentsReady is not a list",
       {}},
      {"agentsReady with a number",
       no_more + R"("agentsReady":[1]})",
       kU + "a read answer's agentsReady holds something that is not an agent key",
       {}},
      {"holders without owner",
       no_more + R"("holders":{"admins":[]}})",
       kU + "a read answer's holders has no owner (an id or null)",
       {}},
      {"holders a number",
       no_more + R"("holders":5})",
       kU + "a read answer's holders has no owner (an id or null)",
       {}},
      {"holders owner a number",
       no_more + R"("holders":{"owner":1,"admins":[]}})",
       kU + "a read answer's holders has no owner (an id or null)",
       {}},
      {"holders without admins",
       no_more + R"("holders":{"owner":null}})",
       kU + "a read answer's holders has no admins list",
       {}},
      {"holders admin a number",
       no_more + R"("holders":{"owner":null,"admins":[2]}})",
       kU + "a read answer's holders names an admin that is not an id",
       {}},
      {"more missing", R"({"entries":[]})", kU + "a read answer has no more", {}},
      {"more a text", R"({"entries":[],"more":"false"})", kU + "a read answer has no more", {}},
      {"more a number", R"({"entries":[],"more":0})", kU + "a read answer has no more", {}},
  };
  for (const Row& row : rows) {
    // Names the row in each failure message, since all rows share the assertions below.
    SCOPED_TRACE(row.name);
    const auto got = read(row.payload);
    if (!row.error.empty()) {
      ASSERT_FALSE(got);
      // Malformed answers are Unexpected, not Refused, which is kept for an answer that carries
      // err.
      EXPECT_EQ(got.error().kind(), NetError::Kind::Unexpected);
      // The role record reader's own reason follows the fixed words.
      EXPECT_TRUE(got.error().to_string().starts_with(row.error)) << got.error().to_string();
      // Every other row must match to the last character. This one ends with the record parser's
      // own reason, so only its beginning is compared above.
      if (std::string(row.name) != "an unreadable role record") {
        EXPECT_EQ(got.error().to_string(), row.error);
      }
      // Skips the check at the end of the loop: it is empty for these rows, and calling an empty
      // std::function throws.
      continue;
    }
    // Guards the check below, whose helpers dereference the result without testing it.
    ASSERT_TRUE(got) << got.error().to_string();
    row.check(got);
  }
}

// The refusal is decided on `err` alone, whatever the payload or refusal word.
TEST(ReadAnswer, AnErrIsARefusalWithItsText) {
  // The payload {} would fail as a page for want of entries, so getting the refusal shows that err
  // is settled before ok is read. The "refused" word beside it does not appear in the error.
  const auto got =
      read_answer_of(parsed_answer(R"("err":"removed from this room","refused":"other","ok":{})"), "r");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), NetError::refused("removed from this room"));
  // A refusal word without `err` does not make a refusal.
  const auto page_read =
      read_answer_of(parsed_answer(R"("refused":"x","ok":{"entries":[],"more":false})"), "r");
  // The payload is the least valid page, so nothing but the extra "refused" word could have made
  // this fail.
  ASSERT_TRUE(page_read) << page_read.error().to_string();
}

}  // namespace
}  // namespace nolvane::core::net
