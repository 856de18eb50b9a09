/*
 * Checks the status records as the exact JSON text the screens get, and the words and answers that
 * depend on the local store. The plain tests build relay states by hand and need no store. The
 * DraftWordsTest cases work on the store_ of their fixture and change it step by step, so their
 * checks hold only in the order written.
 */
#include "app/answering/status.h"

#include <gtest/gtest.h>

#include "app/rows/golden.h"
#include "core/store/messages.h"
#include "core/store/profiles.h"
#include "core/store/test_support.h"

namespace nolvane::app::answering {
namespace {

namespace store = core::store;
using Kind = RelayRequestState::Kind;
using RA = RequestAnswer;

// Each row passes through the whole chain, from relay state to status to JSON text, so the
// comparison also covers the order of the members and the absence of those that do not apply.
TEST(AnswerStatus, EveryWordsRow) {
  // Has the form of a device id: 32 characters, a slash and a name. In the failure row the
  // `failed` member shows it scrubbed to "one of someone's devices", while the words keep the text
  // as the relay gave it.
  const std::string id = std::string(32, 'c') + "/phone";
  struct Row {
    const char* name;
    RelayRequestState state;
    std::string json;
  };
  // The expired row names a computer on purpose, and neither its words nor its members may show
  // it. "office-3fa91c" is labelled "office", but "-3fa91c" has nothing before its suffix and so
  // is shown whole.
  const Row rows[] = {
      {"waiting",
       {Kind::waiting, "", std::nullopt},
       R"({"state":"waiting","words":"asking Ada…","request":"q1"})"},
      {"expired",
       {Kind::expired, "office-3fa91c", std::nullopt},
       R"({"state":"expired","words":"none of your computers took it","request":"q1"})"},
      {"taken",
       {Kind::taken, "office-3fa91c", std::nullopt},
       R"({"state":"taken","words":"Ada is answering on office","request":"q1","computer":"office"})"},
      {"a short name shown whole",
       {Kind::taken, "-3fa91c", std::nullopt},
       R"({"state":"taken","words":"Ada is answering on -3fa91c","request":"q1","computer":"-3fa91c"})"},
      {"run failed",
       {Kind::run_failed, "office", std::nullopt},
       R"({"state":"failed","words":"Ada's run on office failed; nobody will take it again","request":"q1",)"
       R"("computer":"office"})"},
      {"a draft",
       {Kind::answered, "office", RA{RA::Draft{"d1"}}},
       R"({"state":"answered","words":"Ada's draft is ready","request":"q1","draft":"d1","computer":"office"})"},
      {"a post",
       {Kind::answered, "office", RA{RA::Posted{"m1"}}},
       R"({"state":"answered","words":"Ada posted it","request":"q1","posted":"m1","computer":"office"})"},
      {"no reply",
       {Kind::answered, "office", RA{RA::NoReply{}}},
       R"({"state":"answered","words":"Ada had nothing to add","request":"q1","computer":"office"})"},
      {"a failure",
       {Kind::answered, "office", RA{RA::Failed{"no key for " + id}}},
       R"({"state":"failed","words":"Ada could not answer: no key for )" + id +
           R"(","request":"q1","failed":"no key for one of someone's devices","computer":"office"})"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(
        json::write(answer_request_status_value(answer_request_status_from_relay("q1", "Ada", row.state))),
        row.json);
  }
}

// Covers outcomes with and without warnings: the empty list must be written as [] and not left
// out.
TEST(AnswerStatus, SendDraftOutcomeAlwaysListsWarnings) {
  EXPECT_EQ(json::write(send_draft_outcome_value({"sent", {}})), R"({"outcome":"sent","warnings":[]})");
  EXPECT_EQ(json::write(send_draft_outcome_value({"handled", {}})), R"({"outcome":"handled","warnings":[]})");
  EXPECT_EQ(json::write(send_draft_outcome_value({"confirm", {"an email address"}})),
            R"({"outcome":"confirm","warnings":["an email address"]})");
}

// The records the screens read, against the golden files the front end's
// row shapes are held to.
TEST(AnswerStatus, GoldenFiles) {
  struct Row {
    const char* file;
    json::Value value;
  };
  // Uses the same request and agent name for each status, so those files differ only by what the
  // relay state brings.
  const auto status = [](const RelayRequestState& state) {
    return answer_request_status_value(answer_request_status_from_relay("q1", "Ada", state));
  };
  const Row rows[] = {
      {"AnswerRequestStatus", status({Kind::waiting, "", std::nullopt})},
      {"AnswerRequestStatus.draft", status({Kind::answered, "office", RA{RA::Draft{"d1"}}})},
      {"AnswerRequestStatus.posted", status({Kind::answered, "office", RA{RA::Posted{"m1"}}})},
      {"AnswerRequestStatus.failed", status({Kind::answered, "office", RA{RA::Failed{"the model refused"}}})},
      {"SendDraftOutcome", send_draft_outcome_value({"sent", {}})},
      {"SendDraftOutcome.confirm", send_draft_outcome_value({"confirm", {"an email address"}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(json::write(row.value), rows::testing::read_golden(row.file));
  }
}

class DraftWordsTest : public store::testing::FakeStoreTest {};

// The same ready status is given three draft ids, so that a difference in the words can come only
// from what the store holds for each id.
TEST_F(DraftWordsTest, TheDraftsLocalFinishChangesItsWords) {
  const AnswerRequestStatus ready =
      answer_request_status_from_relay("q1", "Ada", {Kind::answered, "office", RA{RA::Draft{"d1"}}});
  // Sets up two of the three finishes: "sent" gets a link row with a post, "dropped" is claimed
  // and has a row without one. No row is made for "unknown", which must keep the words the relay's
  // answer gave.
  ASSERT_TRUE(store::link_draft_to_post(*store_, "sent", "m1", true, store::testing::kTestNowMs));
  ASSERT_TRUE(store::claim_draft(*store_, "dropped", true, store::testing::kTestNowMs));
  struct Row {
    std::string draft;
    std::string words;
  };
  const Row rows[] = {
      {"sent", "Ada's draft was sent"},
      {"dropped", "Ada's draft was discarded"},
      {"unknown", "Ada's draft is ready"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.draft);
    AnswerRequestStatus status = ready;
    status.draft = row.draft;
    const AnswerRequestStatus shown =
        draft_outcome_words(status, "Ada", draft_finish(*store_, row.draft).value());
    EXPECT_EQ(shown.words, row.words);
    EXPECT_EQ(shown.state, "answered");
  }
  // A failed read is no unknown draft.
  store::testing::exec(store_->connection(), "DROP TABLE draft_links");
  auto unread = draft_finish(*store_, "sent");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error(), "what became of the draft could not be read: store: no such table: draft_links");
  // A status without a draft stays as it is.
  const AnswerRequestStatus taken =
      answer_request_status_from_relay("q1", "Ada", {Kind::taken, "office", {}});
  // with_post is a finish that would change the words if there were a draft. The whole records are
  // compared, so no other member may change either.
  EXPECT_EQ(draft_outcome_words(taken, "Ada", DraftFinish::with_post), taken);
}

TEST_F(DraftWordsTest, NotificationNamesAndDeliveredPosts) {
  core::answering::Draft draft;
  draft.agent = "a1b2c3d4e5f6";
  draft.room = "r";
  // The store is open but has no record of this agent or room, so both names fall back. The null
  // store on the next line must lead to the same text without being read.
  EXPECT_EQ(notify_new_draft(&*store_, draft).body, "your agent's draft is ready in this room");
  EXPECT_EQ(notify_new_draft(nullptr, draft).body, "your agent's draft is ready in this room");

  // No link row at all: there is no own post that could have failed.
  EXPECT_FALSE(draft_post_not_delivered(*store_, "none"));
  ASSERT_TRUE(store::link_draft_to_post(*store_, "mine", "p1", true, store::testing::kTestNowMs));
  EXPECT_TRUE(draft_post_not_delivered(*store_, "mine"));  // no such post: no delivery state
  store::StoredMessage post;
  post.id = "p1";
  post.room = "r";
  post.author = store::testing::kMyDevice;
  post.sent_at = 1;
  // Once the message exists, it has a delivery state other than Failed, and the answer for the
  // same draft turns from true to false.
  ASSERT_TRUE(store::insert_message(*store_, post));
  EXPECT_FALSE(draft_post_not_delivered(*store_, "mine"));
  // Linked with false where "mine" had true, so p2 is not taken for a post of this computer. It
  // has no stored message, just as p1 had none at first, yet the answer is false because the check
  // ends before delivery is looked up.
  ASSERT_TRUE(store::link_draft_to_post(*store_, "theirs", "p2", false, store::testing::kTestNowMs));
  EXPECT_FALSE(draft_post_not_delivered(*store_, "theirs"));
}

}  // namespace
}  // namespace nolvane::app::answering
