// Reading the person's drafts and telling the relay a draft is finished,
// against a scripted relay over a real store: which elements are used,
// skipped with their text or fail the whole reading, what the tombstones
// write, and what the deleteDraft answer leaves behind.
#include "app/answering/drafts_pass.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/answering/reviewed_post.h"
#include "base/encoding.h"
#include "core/net/fixtures/scripted_client.h"
#include "core/ops/draft_deletion.h"
#include "core/rooms/create_room.h"
#include "core/rooms/test_rooms.h"
#include "core/store/identity.h"
#include "core/store/profiles.h"
#include "core/store/test_support.h"

namespace nolvane::app::answering {
namespace {

using core::net::scripted::ScriptedClient;
using core::rooms::testing::TempDir;

// Holds only characters that the message id check allows, so a row that uses it fails for the
// reason it names and not for the id itself.
const std::string kPost = "0123456789abcdef0123456789abcdef";

// dir comes before relay because the relay's store is opened inside it: members are built in this
// order and destroyed in reverse, so the directory outlives the open store.
struct DraftsReadingTest : ::testing::Test {
  TempDir dir;
  ScriptedClient relay{
      core::rooms::testing::open_store(dir, "a", core::rooms::testing::person_id('a') + "/desk"),
      {},
      core::rooms::testing::now_ms()};

  // Everything but the id is fixed, so two calls with the same id give equal drafts. The tests
  // rely on this when they compare what was read back with a freshly built draft.
  core::answering::Draft draft(std::string id) {
    core::answering::Draft d;
    d.id = std::move(id);
    d.agent = "0123456789ab";
    d.room = "garden";
    d.text = "an answer";
    d.why = "review";
    d.at = 1000;
    return d;
  }
  // Seals through the relay's own store, the one the reading later opens the body with, and then
  // encodes it, since a body travels as base64 text.
  std::string sealed(const core::answering::Draft& d) {
    return base64_encode(*core::store::seal_person_data(relay.store(), core::answering::draft_value(d)));
  }
  // Answers "drafts" with the pages in turn, the last one again after that.
  void pages(std::vector<std::string> answers) {
    // The scripted relay copies the handler per request: the count is shared.
    auto n = std::make_shared<std::size_t>(0);
    // With two pages the index runs 0, 1, 1 and so on. The list must not be empty, because size()
    // - 1 would wrap around. Each call of pages sets a new handler with a new count, so a row of a
    // table starts again at its first page.
    relay.set_handler(
        "drafts", [answers, n](const json::Value&) { return answers[std::min((*n)++, answers.size() - 1)]; });
  }
  // Takes any count query despite its name; the last test also counts kept_drafts with it.
  std::int64_t links(std::string_view sql) {
    return core::store::testing::count(relay.store().connection(), sql);
  }
};

// Each row is served as a page with that single element. The reading as a whole must succeed every
// time: a bad element costs only itself and leaves one text behind.
TEST_F(DraftsReadingTest, SkipsEveryUnusableElementWithItsText) {
  // This body is sealed correctly but names d-other, so the row "another id" gets past base64,
  // opening and reading, and is stopped only by the comparison with the element's id.
  core::answering::Draft other = draft("d-other");
  const std::string live = R"({"draft":"d-live","version":2,"body":")" + sealed(draft("d-live")) + R"("})";
  const struct {
    const char* name;
    std::string element;
    std::string text;  // empty: used
  } rows[] = {
      {"a live draft", live, ""},
      // Only exactly true marks a tombstone.
      {"gone as text", R"({"draft":"d-x","version":3,"gone":"true"})",
       "draft d-x is unreadable: an answer has no text body"},
      {"not base64", R"({"draft":"d-x","version":3,"body":"@@"})",
       "draft d-x is unreadable: the body in an answer is not base64"},
      {"another id", R"({"draft":"d-x","version":3,"body":")" + sealed(other) + R"("})",
       "draft d-x is unreadable: its body names d-other"},
      {"posted and discarded",
       R"({"draft":"d-x","version":3,"gone":true,"discarded":true,"posted":")" + kPost + R"("})",
       "draft d-x is unreadable: a drafts tombstone is both posted and discarded"},
      {"posted a number", R"({"draft":"d-x","version":3,"gone":true,"posted":5})",
       "draft d-x is unreadable: a drafts tombstone's posted is not text"},
      {"posted no message id", R"({"draft":"d-x","version":3,"gone":true,"posted":"a/b"})",
       "draft d-x is unreadable: a drafts tombstone names a post that is not a message id: the posted post: "
       "may only hold letters, digits, '-' and '_'"},
      {"discarded text", R"({"draft":"d-x","version":3,"gone":true,"discarded":"yes"})",
       "draft d-x is unreadable: a notice's discarded is not true or false"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    pages({R"("ok":{"drafts":[)" + row.element + R"(],"more":false})"});
    auto reading = read_drafts_since(relay.client(), 1);
    ASSERT_TRUE(reading) << reading.error().to_string();
    // A skipped element still counts towards the version: the live row gives 2, the skipped ones
    // 3. A reading that goes on after that version therefore does not ask for the same bad element
    // again.
    EXPECT_EQ(reading->version, row.name == std::string("a live draft") ? 2u : 3u);
    if (row.text.empty()) {
      ASSERT_EQ(reading->changes.size(), 1u);
      EXPECT_EQ(reading->changes[0].body, draft("d-live"));
      EXPECT_TRUE(reading->unreadable.empty());
    } else {
      EXPECT_TRUE(reading->changes.empty());
      EXPECT_EQ(reading->unreadable, std::vector<std::string>{row.text});
    }
  }
  EXPECT_EQ(links("SELECT count(*) FROM draft_links"), 0) << "a skipped tombstone writes nothing";
}

// The first half reads one page of five tombstones and looks at the link each one leaves. The
// second half reads pages that are wrong as a whole, where an error must come back instead of a
// partial reading.
TEST_F(DraftsReadingTest, TombstonesWriteForeignLinksAndBadPagesFailWhole) {
  // An own link made before the reading. The tombstone for d-mine names "ffff" instead, which must
  // not replace it.
  ASSERT_TRUE(
      core::store::link_draft_to_post(relay.store(), "d-mine", kPost, true, core::rooms::testing::now_ms()));
  // Words kept here before an ask whose answer was lost, and words kept for
  // a draft another computer posted.
  ASSERT_TRUE(core::store::keep_draft(relay.store(), "d-lost", kPost, "{}", false, 1));
  // The kept words name "ffff" while the tombstone will name kPost. The ids differ, so the post is
  // not this computer's and the link must be written with own = 0; for d-lost they are equal and
  // the link becomes an own one.
  ASSERT_TRUE(core::store::keep_draft(relay.store(), "d-beaten", "ffff", "{}", false, 1));
  pages({R"("ok":{"drafts":[{"draft":"d-gone","version":5,"gone":true,"discarded":true},)"
         R"({"draft":"d-sent","version":6,"gone":true,"posted":")" +
         kPost + R"("},{"draft":"d-mine","version":7,"gone":true,"posted":"ffff"},)" +
         R"({"draft":"d-lost","version":8,"gone":true,"posted":")" + kPost + R"("},)" +
         R"({"draft":"d-beaten","version":9,"gone":true,"posted":")" + kPost + R"("}],"more":false})"});
  auto reading = read_drafts_since(relay.client(), 4);
  ASSERT_TRUE(reading) << reading.error().to_string();
  // All five count as changes, also d-mine, whose link was left as it was: the list of drafts has
  // to drop a finished draft whoever posted it.
  EXPECT_EQ(reading->changes.size(), 5u);
  // A discarded draft gets a link row too, with no post in it, which records that it ended without
  // one.
  EXPECT_EQ(links("SELECT count(*) FROM draft_links WHERE draft = 'd-gone' AND post IS NULL AND own = 0"), 1);
  EXPECT_EQ(links("SELECT count(*) FROM draft_links WHERE draft = 'd-sent' AND own = 0"), 1);
  EXPECT_EQ(*core::store::own_post_of_draft(relay.store(), "d-mine"), kPost) << "an own link stays";
  EXPECT_EQ(*core::store::own_post_of_draft(relay.store(), "d-lost"), kPost) << "the kept post id is ours";
  EXPECT_EQ(links("SELECT count(*) FROM draft_links WHERE draft = 'd-beaten' AND own = 0"), 1);

  const std::string more_empty = R"("ok":{"drafts":[],"more":true})";
  // Raises the version from 4 to 9, so its "more" is believed and a second page is asked for.
  const std::string first = R"("ok":{"drafts":[{"draft":"d-a","version":9,"gone":true}],"more":true})";
  // Every row reads after version 4. An empty page and a page whose only version is 3 both leave
  // it at 4, so asking again would bring the same page for ever. In "second page bad" the first
  // page is good, and its element must not be returned once the second one fails.
  const struct {
    const char* name;
    std::vector<std::string> pages;
    std::string error;
  } bad[] = {
      {"more without moving on", {more_empty}, "a drafts page said more but did not move on"},
      {"only old versions",
       {R"("ok":{"drafts":[{"draft":"d-a","version":3,"gone":true}],"more":true})"},
       "a drafts page said more but did not move on"},
      {"no drafts", {R"("ok":{"more":false})"}, "a drafts answer has no drafts"},
      {"more as text", {R"("ok":{"drafts":[],"more":"no"})"}, "a drafts answer has no more"},
      {"second page bad", {first, R"("ok":{"drafts":{},"more":false})"}, "a drafts answer has no drafts"},
      {"a version not whole",
       {R"("ok":{"drafts":[{"draft":"d-a","version":1.5}],"more":false})"},
       "an answer has no whole number version"},
  };
  for (const auto& row : bad) {
    SCOPED_TRACE(row.name);
    pages(row.pages);
    auto failed = read_drafts_since(relay.client(), 4);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), core::net::NetError::Kind::Unexpected);
    EXPECT_EQ(failed.error().text(), row.error);
  }
}

// An own link may appear only when a post was named and the relay answered that it removed the
// draft. With "deleted" false something else had finished the draft first, so no row may claim the
// post as its ending.
TEST_F(DraftsReadingTest, DeleteDraftChecksFirstAndLinksOnlyWhatTheRelayRemoved) {
  const struct {
    const char* name;
    std::optional<std::string> posted;
    std::string answer;
    std::string result;  // "true", "false" or the error's text
    std::int64_t own_links;
  } rows[] = {
      {"posted and removed", kPost, R"("ok":{"deleted":true})", "true", 1},
      {"posted, gone already", kPost, R"("ok":{"deleted":false})", "false", 0},
      {"discarded", std::nullopt, R"("ok":{"deleted":true})", "true", 0},
      {"no deleted", kPost, R"("ok":{})",
       "the server sent something unexpected: a deleteDraft answer has no deleted", 0},
      {"deleted as text", kPost, R"("ok":{"deleted":"true"})",
       "the server sent something unexpected: a deleteDraft answer has no deleted", 0},
      {"post no message id", std::string("a/b"), R"("ok":{"deleted":true})",
       "refused: the posted post is not valid: invalid message: the posted post: may only hold letters, "
       "digits, '-' and '_'",
       0},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new id for each row, "d-1" to "d-6", keeps the link written by the first row out of the
    // counts of the later ones.
    const std::string id = "d-" + std::to_string(++n);
    // The handler refers to row and so is good only for this turn of the loop; the next turn sets
    // its own before asking.
    relay.set_handler("deleteDraft", [&](const json::Value&) { return row.answer; });
    auto deleted = core::net::delete_draft_on_relay(
        relay.client(), id, row.posted ? std::optional<std::string_view>(*row.posted) : std::nullopt);
    EXPECT_EQ(deleted ? (*deleted ? "true" : "false") : deleted.error().to_string(), row.result);
    EXPECT_EQ(links(("SELECT count(*) FROM draft_links WHERE own = 1 AND draft = '" + id + "'").c_str()),
              row.own_links);
  }
  const std::size_t sent = relay.requests_of("deleteDraft").size();
  // Six rows ran, but the last one, with "a/b" as its post, must not reach the relay.
  EXPECT_EQ(sent, 5u) << "the bad post id is refused before sending";
  // Index 2 is the third row, "discarded": without a post the request must say discarded and leave
  // posted out altogether.
  const auto request = relay.requests_of("deleteDraft")[2];
  // A missing member is replaced by a default value, so the comparison fails with a readable text
  // instead of following a null pointer.
  EXPECT_EQ(json::write(request.find("discarded") ? *request.find("discarded") : json::Value()), "true");
  EXPECT_FALSE(request.find("posted"));
}

// Each row keeps the words of d-k for kPost and then varies this computer's link and the delivery
// state of the post. Only a failed delivery gives the draft back; a contradiction or an unknown
// state is an error.
TEST_F(DraftsReadingTest, KeptAnswersAreFinishedByWhatBecameOfTheirPost) {
  // The messages inserted below belong to this room.
  ASSERT_TRUE(core::rooms::create_room(relay.store(), "garden", "garden"));
  const std::string body = core::answering::draft_text(draft("d-k"));
  const std::string other = "fedcba9876543210fedcba9876543210";
  const struct {
    const char* name;
    std::optional<std::string> link;      // this computer's link to a post
    std::optional<std::string> delivery;  // of the kept post
    std::string kept_body;
    std::string result;  // "handed back", "forgotten" or the error
  } rows[] = {
      {"no own link", std::nullopt, std::nullopt, body, "forgotten"},
      {"sent", kPost, "sent", body, "forgotten"},
      {"waiting", kPost, "waiting", body, "forgotten"},
      {"failed", kPost, "failed", body, "handed back"},
      {"another post linked", other, std::nullopt, body,
       "store: the kept words of draft d-k name post " + kPost + ", but this device's link names " + other},
      {"words not a draft", kPost, std::nullopt, R"({"id":"d-k"})",
       "the server sent something unexpected: the kept words of draft d-k do not fit the format: "},
      {"an unknown delivery", kPost, "lost", body,
       "store: post " + kPost + " has delivery lost, which is not a known state"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto& conn = relay.store().connection();
    // Links and messages of the row before would otherwise decide this row's outcome.
    core::store::testing::exec(conn, "DELETE FROM draft_links");
    core::store::testing::exec(conn, "DELETE FROM messages");
    ASSERT_TRUE(core::store::keep_draft(relay.store(), "d-k", kPost, row.kept_body, false, 1));
    if (row.link) {
      ASSERT_TRUE(core::store::link_draft_to_post(relay.store(), "d-k", *row.link, true,
                                                  core::rooms::testing::now_ms()));
    }
    if (row.delivery) {
      // A store written by another program need not keep to the column's check.
      core::store::testing::exec(conn, "PRAGMA ignore_check_constraints = ON");
      core::store::testing::exec(
          conn,
          "INSERT INTO messages (id, room, author, author_kind, sent_at, text, delivery) "
          "VALUES (?1, 'garden', 'p/d', 'person', 1, 't', ?2)",
          {kPost, *row.delivery});
      core::store::testing::exec(conn, "PRAGMA ignore_check_constraints = OFF");
    }
    auto finished = finish_kept_answers(relay.client());
    const std::int64_t kept = links("SELECT count(*) FROM kept_drafts");
    if (!finished) {
      // Only the beginning is compared, because the format error goes on with a detail that the
      // table leaves open.
      EXPECT_EQ(finished.error().to_string().substr(0, row.result.size()), row.result);
      EXPECT_EQ(kept, 1) << "a stop keeps the row";
    } else if (row.result == "handed back") {
      EXPECT_EQ(*finished, std::vector<core::answering::Draft>{draft("d-k")});
      // Handing a draft back does not remove its kept words; only the forgotten outcomes empty the
      // table.
      EXPECT_EQ(kept, 1);
    } else {
      EXPECT_TRUE(finished->empty());
      EXPECT_EQ(kept, 0);
      EXPECT_EQ(row.result, "forgotten");
    }
    // Stopped and handed back rows leave their words behind, so they are cleared before the next
    // row counts.
    core::store::testing::exec(conn, "DELETE FROM kept_drafts");
  }
}

}  // namespace
}  // namespace nolvane::app::answering
