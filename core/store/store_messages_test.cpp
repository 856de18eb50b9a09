#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <tuple>
#include <utility>

#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_changes.h"
#include "core/store/messages.h"
#include "core/store/new_room.h"
#include "core/store/queries.h"
#include "core/store/search.h"
#include "core/store/store.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::kBob;
using testing::kMe;
using testing::TempDir;
using testing::test_key;

StoredMessage message(std::string id, std::string author, std::int64_t sent_at, std::string text) {
  StoredMessage m;
  m.id = std::move(id);
  m.room = "r";
  m.author = std::move(author);
  m.sent_at = sent_at;
  m.text = std::move(text);
  return m;
}

class StoreMessagesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(set_identity(*store_, std::string(kMe) + "/laptop"));
    ASSERT_TRUE(insert_new_room(*store_, "r", "r", RoomRoles{.owner = kMe}));
  }
  std::vector<std::string> search_ids(std::string_view text) {
    auto rows = search(*store_, text, SearchFilters{});
    if (!rows) throw std::runtime_error(rows.error().message());
    std::vector<std::string> out;
    for (const auto& row : *rows) out.push_back(row.message_id);
    return out;
  }

  const std::string bob_pad_ = std::string(kBob) + "/pad";
};

// Messages stored, stamped in arrival order, listed by time then id, and
// hidden while their author is an unaccepted device: text, first text,
// mentions and search leave them out; reactions and files stay.
TEST_F(StoreMessagesTest, StoredStampedHiddenAndFound) {
  auto empty = room_messages(*store_, "r");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto none = last_arrived(*store_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  StoredMessage from_bob = message("b-msg", bob_pad_, 100, "meeting at noon");
  from_bob.first_text = "meeting at ten";
  from_bob.review = ReviewKind::Edited;
  StoredMessage mine = message("a-msg", std::string(kMe) + "/laptop", 100, "lunch after the meeting");
  for (const auto* m : {&from_bob, &mine}) {
    ASSERT_TRUE(insert_message(*store_, *m));
  }
  auto duplicate = insert_message(*store_, mine);
  ASSERT_FALSE(duplicate);
  auto first = stamp_arrival(*store_, "b-msg");
  auto second = stamp_arrival(*store_, "a-msg");
  auto lost = stamp_arrival(*store_, "no-such-message");
  ASSERT_TRUE(first && second && lost);
  EXPECT_EQ(std::vector<std::int64_t>({*first, *second, *lost}), std::vector<std::int64_t>({1, 2, 3}));
  auto last = last_arrived(*store_);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, std::optional<std::int64_t>(2));

  ASSERT_TRUE(add_mention(*store_, "b-msg",
                          {records::Mention{records::Mention::Person{kMe}},
                           records::Mention{records::Mention::Agent{kBob, "agent.1"}}}));
  ASSERT_TRUE(
      add_message_file(*store_, "b-msg", {records::FileIn{"a.txt", 3, "text/plain", "ref1", "k", "s"}}));
  exec(conn(), "INSERT INTO reactions (message_id, person, emoji) VALUES ('b-msg', ?1, 'ok')", {kMe});
  ASSERT_TRUE(note_unaccepted_device(*store_, bob_pad_, kBob, Bytes(32, 9)));

  struct Row {
    const char* name;
    bool hidden;
  };
  for (const Row row : {Row{"while unaccepted", true}, Row{"once accepted", false}}) {
    SCOPED_TRACE(row.name);
    if (!row.hidden) exec(conn(), "DELETE FROM unaccepted_devices");
    auto list = room_messages(*store_, "r");
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].id, "a-msg");  // same time: id order
    const StoredMessage& bob = (*list)[1];
    EXPECT_EQ(bob.text, row.hidden ? "" : "meeting at noon");
    EXPECT_EQ(bob.first_text, row.hidden ? std::nullopt : std::optional<std::string>("meeting at ten"));
    EXPECT_EQ(bob.review, std::optional<ReviewKind>(ReviewKind::Edited));
    auto arrived = arrived_message(*store_, "b-msg");
    ASSERT_TRUE(arrived && *arrived);
    EXPECT_EQ((*arrived)->text, bob.text);
    auto mentions = message_mentions(*store_, "b-msg");
    ASSERT_TRUE(mentions);
    EXPECT_EQ(mentions->size(), row.hidden ? 0u : 2u);
    auto mentioned = is_mentioned(*store_, "b-msg");
    ASSERT_TRUE(mentioned);
    EXPECT_EQ(*mentioned, !row.hidden);
    auto reactions = message_reactions(*store_, "b-msg");
    ASSERT_TRUE(reactions);
    EXPECT_EQ(reactions->size(), 1u);
    auto files = message_files(*store_, "b-msg");
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].mime, "text/plain");
    auto found = search_ids("meeting");
    std::sort(found.begin(), found.end());
    const std::vector<std::string> hidden_hits{"a-msg"}, all_hits{"a-msg", "b-msg"};
    EXPECT_EQ(found, row.hidden ? hidden_hits : all_hits);
  }
  auto mentions = message_mentions(*store_, "b-msg");
  ASSERT_TRUE(mentions);
  EXPECT_EQ((*mentions)[1], (MentionRow{1, kBob, "agent.1"}));
}

// The per-room readers give, for every message of the room and no other,
// what the per-message readers give, so a timeline may use either.
TEST_F(StoreMessagesTest, RoomFilesAndMentionsMatchThePerMessageReaders) {
  ASSERT_TRUE(insert_new_room(*store_, "other", "other", RoomRoles{.owner = kMe}));
  const std::string me = std::string(kMe) + "/laptop";
  ASSERT_TRUE(insert_message(*store_, message("m1", me, 100, "one")));
  ASSERT_TRUE(insert_message(*store_, message("m2", bob_pad_, 200, "two")));
  ASSERT_TRUE(insert_message(*store_, message("m3", me, 300, "three")));
  StoredMessage elsewhere = message("o1", me, 100, "other room");
  elsewhere.room = "other";
  ASSERT_TRUE(insert_message(*store_, elsewhere));
  ASSERT_TRUE(add_message_file(*store_, "m1",
                               {records::FileIn{"b.txt", 1, "text/plain", "ref-b", "k", "s"},
                                records::FileIn{"a.png", 2, "image/png", "ref-a", "k", "s"}}));
  ASSERT_TRUE(
      add_message_file(*store_, "m2", {records::FileIn{"c.txt", 3, "text/plain", "ref-c", "k", "s"}}));
  ASSERT_TRUE(
      add_message_file(*store_, "o1", {records::FileIn{"o.txt", 4, "text/plain", "ref-o", "k", "s"}}));
  ASSERT_TRUE(add_mention(*store_, "m1",
                          {records::Mention{records::Mention::Person{kBob}},
                           records::Mention{records::Mention::Agent{kMe, "agent.1"}}}));
  ASSERT_TRUE(add_mention(*store_, "m2", {records::Mention{records::Mention::Person{kMe}}}));
  ASSERT_TRUE(add_mention(*store_, "o1", {records::Mention{records::Mention::Person{kMe}}}));

  struct Row {
    const char* name;
    bool bob_unaccepted;
  };
  for (const Row row : {Row{"all accepted", false}, Row{"bob's pad unaccepted", true}}) {
    SCOPED_TRACE(row.name);
    if (row.bob_unaccepted) {
      ASSERT_TRUE(note_unaccepted_device(*store_, bob_pad_, kBob, Bytes(32, 9)));
    }
    auto files = room_message_files(*store_, "r");
    auto mentions = room_message_mentions(*store_, "r");
    ASSERT_TRUE(files && mentions);
    for (const char* id : {"m1", "m2", "m3"}) {
      SCOPED_TRACE(id);
      auto one_files = message_files(*store_, id);
      auto one_mentions = message_mentions(*store_, id);
      ASSERT_TRUE(one_files && one_mentions);
      auto f = files->find(id);
      EXPECT_EQ(f == files->end() ? std::vector<MessageFile>{} : f->second, *one_files);
      auto m = mentions->find(id);
      EXPECT_EQ(m == mentions->end() ? std::vector<MentionRow>{} : m->second, *one_mentions);
    }
    EXPECT_FALSE(files->contains("o1"));
    EXPECT_FALSE(mentions->contains("o1"));
    EXPECT_EQ(mentions->contains("m2"), !row.bob_unaccepted);
  }
}

// How stored texts read back: author kinds, reviews, delivery with the
// outbox's failure reason only for a failed post, and an unstamped or
// deleted message that is not "arrived".
TEST_F(StoreMessagesTest, StoredTextsReadBack) {
  exec(
      conn(),
      "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review, delivery, deleted) VALUES "
      "('m1', 'r', 'x/1', 'person', 1, 't1', 'automatic', 'waiting', 0), "
      "('m2', 'r', 'x/1', 'agent', 2, 't2', 'reviewed', 'failed', 0), "
      "('m3', 'r', 'x/1', 'person', 3, 't3', NULL, 'failed', 1)");
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, failed_reason) VALUES "
       "('m1', 'r', 'message', x'00', 1, 'ignored while waiting'), ('m2', 'r', 'message', x'00', 1, "
       "'refused')");
  auto list = room_messages(*store_, "r");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 3u);
  // The waiting post reads last.
  EXPECT_EQ((*list)[2].id, "m1");
  EXPECT_EQ((*list)[2].author_kind, AuthorKind::Person);
  EXPECT_EQ((*list)[2].review, std::optional<ReviewKind>(ReviewKind::Automatic));
  EXPECT_EQ((*list)[2].delivery, Delivery::Waiting);
  EXPECT_EQ((*list)[2].failed_reason, std::nullopt);
  EXPECT_EQ((*list)[0].author_kind, AuthorKind::Agent);
  EXPECT_EQ((*list)[0].review, std::optional<ReviewKind>(ReviewKind::Reviewed));
  EXPECT_EQ((*list)[0].failed_reason, std::optional<std::string>("refused"));
  EXPECT_EQ((*list)[1].failed_reason, std::nullopt);  // failed, no outbox row
  EXPECT_TRUE((*list)[1].deleted);
  ASSERT_TRUE(stamp_arrival(*store_, "m3"));
  auto deleted = arrived_message(*store_, "m3");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
  auto unstamped = arrived_message(*store_, "m1");
  ASSERT_TRUE(unstamped);
  EXPECT_FALSE(*unstamped);
  auto bad = parse_delivery("lost");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "a message's delivery is lost, not waiting, sent or failed");
  EXPECT_EQ(parse_review("odd"), ReviewKind::Automatic);  // an older program's word
}

// An own post that waits for the relay, or that the relay has taken while
// reading has not reached its place, reads at the room's end whatever its
// clock said: in the whole room and in every stretch that reaches the end,
// in none before it, and it is not counted where a stretch counted back
// starts or counted forward ends. Taken posts come first, in place order,
// then the waiting ones in the order they were queued (w0 after the clock
// stepped back). A failed post keeps its time, and so does a taken post whose
// place was read.
TEST_F(StoreMessagesTest, AWaitingPostReadsAtTheRoomsEnd) {
  const std::string me = std::string(kMe) + "/laptop";
  for (const auto& [id, at] : {std::pair{"m1", 100}, {"m2", 200}, {"m3", 300}})
    ASSERT_TRUE(insert_message(*store_, message(id, bob_pad_, at, "x")));
  // Taken at places 6 (a1, its clock ahead) and 7 (a2, behind) with reading
  // at place 5; p's place, 4, was read.
  for (const auto& [id, at, delivery] : {std::tuple{"w2", 150, Delivery::Waiting},
                                         {"w1", 150, Delivery::Waiting},
                                         {"w0", 120, Delivery::Waiting},
                                         {"f", 250, Delivery::Failed},
                                         {"a1", 350, Delivery::Sent},
                                         {"a2", 140, Delivery::Sent},
                                         {"p", 260, Delivery::Sent}}) {
    StoredMessage m = message(id, me, at, "mine");
    m.delivery = delivery;
    ASSERT_TRUE(insert_message(*store_, m));
  }
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, failed_reason) VALUES "
       "('w1', 'r', 'message', x'00', 150, NULL), ('w2', 'r', 'message', x'00', 150, NULL), "
       "('f', 'r', 'message', x'00', 250, 'no'), ('w0', 'r', 'message', x'00', 120, NULL)");
  ASSERT_TRUE(set_next_seq(*store_, "r", 5));
  for (const auto& [seq, id] : {std::pair{7, "a2"}, {6, "a1"}, {4, "p"}})
    ASSERT_TRUE(add_own_entry(*store_, "r", seq, std::string_view(id)));
  ASSERT_TRUE(add_own_entry(*store_, "r", 8));  // an own entry that is no post
  struct Row {
    const char* name;
    std::optional<std::int64_t> from, before;
    std::vector<std::string> ids;
  };
  const Row rows[] = {
      {"the whole room",
       std::nullopt,
       std::nullopt,
       {"m1", "m2", "f", "p", "m3", "a1", "a2", "w1", "w2", "w0"}},
      {"from a time on", 200, std::nullopt, {"m2", "f", "p", "m3", "a1", "a2", "w1", "w2", "w0"}},
      {"from after the newest", 400, std::nullopt, {"a1", "a2", "w1", "w2", "w0"}},
      {"a stretch before the end", std::nullopt, 300, {"m1", "m2", "f", "p"}},
      {"a stretch around the waiting posts' times", 100, 200, {"m1"}},
  };
  const auto ids_of = [](const expected<std::vector<StoredMessage>, StoreError>& read) {
    if (!read) return std::vector<std::string>{"error: " + read.error().message()};
    std::vector<std::string> out;
    for (const StoredMessage& m : *read) out.push_back(m.id);
    return out;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ids_of(room_messages_between(*store_, "r", row.from, row.before)), row.ids);
  }
  auto whole = room_messages(*store_, "r");
  EXPECT_EQ(ids_of(whole), rows[0].ids);
  std::vector<std::string> marked;
  if (whole)
    for (const StoredMessage& m : *whole)
      if (m.at_end) marked.push_back(m.id);
  EXPECT_EQ(marked, (std::vector<std::string>{"a1", "a2", "w1", "w2", "w0"}));
  // The two newest that are not at the end: m3 and p.
  auto start = room_stretch_start(*store_, "r", std::nullopt, 2);
  ASSERT_TRUE(start) << start.error().message();
  EXPECT_EQ(*start, std::optional<std::int64_t>(260));
  // Counted forward from 200: m2, f, p; the posts at the end are not counted,
  // and past the last one there is none.
  for (const auto& [from, count, end] :
       {std::tuple{std::optional<std::int64_t>(200), 3, std::optional<std::int64_t>(260)},
        {std::nullopt, 1, 100},
        {200, 5, std::nullopt},
        {200, 0, std::nullopt}}) {
    SCOPED_TRACE(count);
    auto stretch_end = room_stretch_end(*store_, "r", from, static_cast<std::size_t>(count));
    ASSERT_TRUE(stretch_end) << stretch_end.error().message();
    EXPECT_EQ(*stretch_end, end);
  }
}

// An own post with an attachment takes the relay's time in every search row
// of its own, though other rows were written since and its text was edited
// (the text's row is found reading back from the newest); no other
// message's rows change, and a time already taken or an unknown id changes
// nothing.
TEST_F(StoreMessagesTest, TheRelaysTimeReachesEverySearchRowOfThePost) {
  const std::string me = std::string(kMe) + "/laptop";
  ASSERT_TRUE(insert_message(*store_, message("before", bob_pad_, 50, "alpha before")));
  StoredMessage w = message("w", me, 100, "alpha mine");
  w.delivery = Delivery::Waiting;
  ASSERT_TRUE(insert_message(*store_, w));
  ASSERT_TRUE(add_attachment(*store_, "w", "r", me, 100, "notes.txt", std::string("alpha notes")));
  for (int i = 0; i < 50; ++i)
    ASSERT_TRUE(insert_message(*store_, message("o" + std::to_string(i), bob_pad_, 200 + i, "alpha other")));
  exec(conn(), "UPDATE search SET body = 'alpha edited' WHERE message_id = 'w' AND file IS NULL");
  auto changed = take_relay_time(*store_, "w", 5000);
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_TRUE(*changed);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM search WHERE message_id = 'w' AND sent_at = 5000"), 2);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM search WHERE sent_at = 5000"), 2);
  EXPECT_EQ(count(conn(), "SELECT sent_at FROM messages WHERE id = 'w'"), 5000);
  auto again = take_relay_time(*store_, "w", 5000);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto none = take_relay_time(*store_, "nope", 5000);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// Attachments, resume marks, waiting posts and names in a room.
TEST_F(StoreMessagesTest, AttachmentsResumesWaitingPostsAndNames) {
  ASSERT_TRUE(insert_message(*store_, message("m", "x/1", 5, "")));
  ASSERT_TRUE(add_attachment(*store_, "m", "r", "x/1", 5, "notes.txt", std::string("quarterly figures")));
  ASSERT_TRUE(add_attachment(*store_, "m", "r", "x/1", 5, "photo.png", std::nullopt));
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM attachments WHERE message_id = 'm'"), 2);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM search WHERE message_id = 'm'"),
            2);  // the empty text's row too
  EXPECT_EQ(search_ids("quarterly"), std::vector<std::string>{"m"});

  ASSERT_TRUE(add_resume(*store_, "r", "res", 10, "x/1"));
  ASSERT_TRUE(add_resume(*store_, "r", "res", 20, "y/2"));  // ignored
  auto resumes = room_resumes(*store_, "r");
  ASSERT_TRUE(resumes);
  ASSERT_EQ(resumes->size(), 1u);
  EXPECT_EQ((*resumes)[0], (ResumeRow{"res", "x/1", 10}));

  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, waiting_until, accepted_seq, "
       "failed_reason) VALUES "
       "('w', 'r', 'message', x'00', 1, 50, NULL, NULL), ('a', 'r', 'change', x'00', 1, 90, 3, NULL), "
       "('f', 'r', 'message', x'00', 1, 90, NULL, 'no')");
  struct Row {
    const char* name;
    std::int64_t now;
    bool waiting;
  };
  for (const Row row : {Row{"before the retry time", 49, true}, Row{"at the retry time", 50, false}}) {
    SCOPED_TRACE(row.name);
    auto waiting = has_waiting_post(*store_, row.now);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(*waiting, row.waiting);
  }

  exec(conn(),
       "INSERT INTO person_keys (person, account_key, first_seen, nickname) VALUES ('p', x'01', 1, 'Nick')");
  exec(conn(), "INSERT INTO profiles (room, person, name, at, record, sig) VALUES ('r', 'p', '', 1, '', '')");
  auto name = profile_name_in_room_for_check(*store_, "r", "p");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("Nick"));
  exec(conn(), "UPDATE profiles SET name = 'Pat' WHERE person = 'p'");
  name = profile_name_in_room_for_check(*store_, "r", "p");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, std::optional<std::string>("Pat"));
}

}  // namespace
}  // namespace nolvane::core::store
