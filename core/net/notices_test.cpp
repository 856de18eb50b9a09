/*
 * Checks the notice readers with tables of JSON texts. Two tables go through notice_of, which
 * parses a text and hands it to read_notice: one compares the event that comes out, the other the
 * exact error text. A third asks notice_wakes_loop directly, and the last test works on a
 * hand-built queue without any JSON. SCOPED_TRACE puts the row into a failure's output, since the
 * rows of a table share the same assertions.
 */
#include "core/net/notices.h"

#include <gtest/gtest.h>

#include "core/net/test_answers.h"

namespace nolvane::core::net {
namespace {

using testing::kU;

// EXPECT is used because ASSERT returns without a value and so needs a void function. After a
// parse failure a default Value is read in place of the empty result, so the caller still gets
// something to check.
expected<RelayEvent, NetError> notice_of(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return read_notice(v ? *v : json::Value());
}

TEST(NetNotices, EveryKindBecomesItsEvent) {
  struct Row {
    const char* name;
    const char* text;
    RelayEvent want;
  };
  // Several rows pin a choice and not just a plain read. `joined: true` beside bytes gives
  // PairJoined, while `joined: false` gives PairBytes; `blob: 1` on an answered notice is passed
  // over as nullopt though its key is still decoded; and draftGone takes a null posted and an
  // absent discarded as nullopt and false.
  const std::vector<Row> rows = {
      {"new", R"({"t":"new","room":"r","upTo":17})", event::New{"r", 17}},
      {"work", R"({"t":"work"})", event::Work{}},
      {"pair joined", R"({"t":"pair","pairing":"p","attempt":"a","joined":true,"bytes":"AQ=="})",
       event::Pair{PairJoined{}, "p", "a"}},
      {"pair bytes", R"({"t":"pair","pairing":"p","attempt":"a","joined":false,"bytes":"AQ=="})",
       event::Pair{PairBytes{{1}}, "p", "a"}},
      {"pair ended", R"({"t":"pair","pairing":"p","attempt":"a","ended":"gone"})",
       event::Pair{PairEnded{"gone"}, "p", "a"}},
      {"draft", R"({"t":"draft","draft":"d","version":3})", event::Draft{"d", 3}},
      {"asked history", R"({"t":"asked","kind":"history","from":1,"to":9,"id":"i","by":"b","room":"r"})",
       event::Asked{AskHistory{1, 9}, "i", "b", "r"}},
      {"asked files", R"({"t":"asked","kind":"files","refs":["x","y"],"id":"i","by":"b","room":"r"})",
       event::Asked{AskFiles{{"x", "y"}}, "i", "b", "r"}},
      {"error", R"({"t":"error","err":"the relay is tired"})", event::Error{"the relay is tired"}},
      {"rejoin", R"({"t":"rejoin","room":"r","identity":"p/d"})", event::Rejoin{"r", "p/d"}},
      {"welcome", R"({"t":"welcome","welcome":5,"room":"r","seq":2,"from":"p/d","bytes":"AQI="})",
       event::Welcome{5, "r", 2, "p/d", {1, 2}}},
      {"deleted", R"({"t":"deleted","room":"r"})", event::Deleted{"r"}},
      {"removals", R"({"t":"removals","room":"r"})", event::Removals{"r"}},
      {"settings", R"({"t":"settings","version":8})", event::Settings{8}},
      {"answered files",
       R"({"t":"answered","kind":"files","refs":["x"],"files":[{"ref":"x","blob":"b"}],"blob":1,
         "key":"AQ==","id":"i","room":"r"})",
       event::Answered{AskFiles{{"x"}}, {{"x", "b"}}, std::nullopt, Bytes{1}, "i", "r"}},
      {"answered history",
       R"({"t":"answered","kind":"history","from":1,"to":2,"blob":"bl","id":"i","room":"r"})",
       event::Answered{AskHistory{1, 2}, {}, std::string("bl"), std::nullopt, "i", "r"}},
      {"draftGone null post", R"({"t":"draftGone","posted":null,"draft":"d","version":1})",
       event::DraftGone{"d", 1, std::nullopt, false}},
      {"draftGone posted", R"({"t":"draftGone","posted":"m-1","discarded":false,"draft":"d","version":1})",
       event::DraftGone{"d", 1, std::string("m-1"), false}},
      {"draftGone discarded", R"({"t":"draftGone","discarded":true,"draft":"d","version":1})",
       event::DraftGone{"d", 1, std::nullopt, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = notice_of(row.text);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_TRUE(*got == row.want);
  }
}

// Rows with more than one bad member fix the reading order. The bare welcome lacks all its members
// and reports the number `welcome`; the ask with just an id reports the kind. A change of order in
// the readers changes these texts.
TEST(NetNotices, FirstBadMemberNamesTheFailure) {
  struct Row {
    const char* name;
    const char* text;
    std::string want;
  };
  // Input with no kind, be it a bare 5 or an object without t, is reported as the empty kind. An
  // answer, whose t is "re", is refused like a made-up kind, so answers have to be sorted out
  // before read_notice is called.
  const Row rows[] = {
      {"upTo negative", R"({"t":"new","room":"r","upTo":-1})", "an answer has no whole number upTo"},
      {"upTo fraction", R"({"t":"new","room":"r","upTo":1.5})", "an answer has no whole number upTo"},
      {"welcome bare", R"({"t":"welcome"})", "an answer has no whole number welcome"},
      {"unknown kind", R"({"t":"news"})", "a notice of an unknown kind \"news\""},
      {"kind with quote", R"({"t":"a\"b"})", "a notice of an unknown kind \"a\\\"b\""},
      {"plain number", "5", "a notice of an unknown kind \"\""},
      {"no t", R"({"room":"r"})", "a notice of an unknown kind \"\""},
      {"late answer", R"({"t":"re","id":4,"ok":null})", "a notice of an unknown kind \"re\""},
      {"pair nothing", R"({"t":"pair","pairing":"p","attempt":"a","joined":false})",
       "a pair notice has no joined, bytes or ended"},
      {"pair bad bytes", R"({"t":"pair","pairing":"p","attempt":"a","bytes":"A"})",
       "the pair notice's bytes are not base64"},
      {"draftGone discarded null", R"({"t":"draftGone","discarded":null,"draft":"d","version":1})",
       "a notice's discarded is not true or false"},
      {"draftGone both", R"({"t":"draftGone","posted":"m","discarded":true,"draft":"d","version":1})",
       "a draftGone notice is both posted and discarded"},
      {"draftGone post number", R"({"t":"draftGone","posted":5,"draft":"d","version":1})",
       "a draftGone notice's posted is not text"},
      {"draftGone post bad id", R"({"t":"draftGone","posted":"a b","draft":"d","version":1})",
       "a draftGone notice names a post that is not a message id: the posted post: may only hold letters, "
       "digits, "
       "'-' and '_'"},
      {"answered file without blob",
       R"({"t":"answered","kind":"files","refs":[],"files":[{"ref":"x"}],"id":"i","room":"r"})",
       "an answer has no text blob"},
      {"answered bad key", R"({"t":"answered","kind":"files","refs":[],"key":"%%%%","id":"i","room":"r"})",
       "the answered ask's key is not base64"},
      {"asked capital kind", R"({"t":"asked","kind":"History","from":1,"to":2,"id":"i","by":"b","room":"r"})",
       "an ask notice names the unknown kind \"History\""},
      {"asked no kind", R"({"t":"asked","id":"i"})", "an ask notice has no kind"},
      {"asked refs missing", R"({"t":"asked","kind":"files","id":"i","by":"b","room":"r"})",
       "an ask notice has no refs"},
      {"asked refs number", R"({"t":"asked","kind":"files","refs":["a",1],"id":"i","by":"b","room":"r"})",
       "an ask notice has a refs entry that is not text"},
      {"error without text", R"({"t":"error","err":5})", "an answer has no text err"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = notice_of(row.text);
    ASSERT_FALSE(got);
    // The whole string is compared, kU first and then the row's text, so rewording an error in the
    // readers means changing its row here.
    EXPECT_EQ(got.error().to_string(), kU + row.want);
  }
}

TEST(NetNotices, OnlyNoticesTheLoopActsOnWakeIt) {
  struct Row {
    const char* text;
    bool wakes;
  };
  // {"t":"welcome"} is true here though read_notice refuses it, because only t is looked at. The
  // false rows include kinds that can wait, a kind in the wrong case, a missing t and an array
  // that merely contains the word "new".
  const Row rows[] = {
      {R"({"t":"new","room":"r","upTo":3})", true},
      {R"({"t":"removals","room":"r"})", true},
      {R"({"t":"welcome"})", true},
      {R"({"t":"rejoin"})", true},
      {R"({"t":"deleted"})", true},
      {R"({"t":"settings"})", true},
      {R"({"t":"asked"})", true},
      {R"({"t":"answered"})", true},
      {R"({"t":"pair"})", true},
      {R"({"t":"re","id":4,"ok":{}})", false},
      {R"({"t":"work"})", false},
      {R"({"t":"draft"})", false},
      {R"({"t":"error","err":"x"})", false},
      {R"({"t":"NEW"})", false},
      {R"({"room":"r"})", false},
      {R"(["new"])", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    auto notice = json::parse(row.text);
    ASSERT_TRUE(notice);
    EXPECT_EQ(notice_wakes_loop(*notice), row.wakes);
  }
}

TEST(NetNotices, TakeQueuedPairEvent) {
  // The two Pair events share a pairing and differ in attempt, so a match on the pairing alone
  // would take a1 where a2 is asked for.
  EventQueue q{event::New{"r", 1}, event::Pair{PairJoined{}, "p", "a1"}, event::Work{},
               event::Pair{PairEnded{"x"}, "p", "a2"}};
  EXPECT_FALSE(take_queued_event(q, "p", "a3"));
  EXPECT_EQ(q.size(), 4u);
  auto s = take_queued_event(q, "p", "a2");
  ASSERT_TRUE(s);
  EXPECT_TRUE(*s == PairSignal(PairEnded{"x"}));
  // Taking a2 from the end leaves New, the a1 pair and Work, so Work is still at index 2. The size
  // is asserted first because indexing a deque past its end is undefined.
  ASSERT_EQ(q.size(), 3u);
  EXPECT_TRUE(q[0] == RelayEvent(event::New{"r", 1}));
  EXPECT_TRUE(q[2] == RelayEvent(event::Work{}));
}

}  // namespace
}  // namespace nolvane::core::net
