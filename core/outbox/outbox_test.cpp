/*
 * Runs the outbox against a real store and a real MLS group, with the relay's part played by
 * SendOutcome values passed straight to record_post_answer. A test queues content or a key change,
 * feeds in an answer, and then reads both the SQL rows and the group state, since the two must
 * move together or not at all. The fixture holds device A with its room and a clock set by hand;
 * device B joins only where sealed bytes have to be opened or a device removed. Copies of the
 * group taken before and after a call show whether a ratchet step or a pending commit was kept.
 * The tables of cases run against one database, so their rounds rely on refusals that change
 * nothing, or on clearing and new ids.
 */
#include "core/outbox/outbox.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/rooms/groups.h"
#include "core/rooms/open.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/identity.h"
#include "core/store/outbox.h"
#include "core/store/people.h"
#include "core/store/roles.h"
#include "core/store/welcomes.h"

namespace nolvane::core::outbox {
namespace {

using records::MessageContent;
using rooms::testing::count_rows;
using rooms::testing::key_package_of;
using rooms::testing::make_room;
using rooms::testing::open_store;
using rooms::testing::person_id;
using rooms::testing::TempDir;

// SQL text and expected error messages below spell out r1 as a literal, so a new value here has to
// be carried into them too.
constexpr std::string_view kRoom = "r1";
// Real time: key packages made by the other stores carry it.
const std::int64_t kNow = rooms::testing::now_ms();

// Leaves the remaining fields of the post empty; a test that needs files or mentions adds them
// afterwards through std::get on the content's value.
MessageContent post(std::string id, std::string text) {
  return MessageContent{MessageContent::Post{std::move(id), std::move(text), {}, {}, {}, {}}};
}
MessageContent react(std::string id, std::string target) {
  return MessageContent{MessageContent::React{std::move(id), std::move(target), "👍"}};
}
// An edit has an id of its own besides its target's. That id names its outbox row, while the
// messages table gets no row for it.
MessageContent edit(std::string id, std::string target, std::string text) {
  return MessageContent{MessageContent::Edit{std::move(id), std::move(target), std::move(text), {}}};
}
MessageContent typing(std::string id) { return MessageContent{MessageContent::Typing{std::move(id)}}; }

// FAIL() returns from this helper alone, so the calling test is marked failed but runs on. Use
// ASSERT_TRUE in the test itself where the next line depends on the result.
void must(const auto& done, std::string_view what) {
  if (!done) FAIL() << what << ": " << done.error().message();
}

// A (the room's owner, on a manual clock) and B, who joins when a test asks.
class OutboxTest : public ::testing::Test {
 protected:
  // Setup errors are thrown because the ASSERT macros return from the function, which a
  // constructor does not allow. The clock starts at kNow, and since record_post_answer takes no
  // time argument, the expected failure and hold times are worked out from this clock.
  OutboxTest() : clock_(kNow) {
    auto s = store::Store::open(dir_.path() / "a.db", store::testing::test_key(), false, clock_);
    if (!s) throw std::runtime_error(s.error().message());
    a_.emplace(std::move(*s));
    if (auto made = store::make_account_key(a()); !made) throw std::runtime_error(made.error().message());
    if (auto set = store::set_identity(a(), a_id_); !set) throw std::runtime_error(set.error().message());
    // The owner is set before make_room receives the roles; add_b later gives the same roles to B,
    // so both devices agree on who owns the room.
    roles_.owner = person_id('a');
    make_room(a(), kRoom, roles_);
  }

  store::Store& a() { return *a_; }
  // Gives a copy of the state at the time of the call, so a copy kept in a variable stays as it
  // was while the store moves on. It dereferences without a check and therefore needs the room to
  // exist, which the constructor sees to.
  mls::GroupState group() { return *rooms::open_room_group_of(a(), kRoom); }
  // Works for any query that yields a single integer, not just counts: the removal test reads
  // rowids through it.
  std::int64_t rows(std::string_view sql, store::Params params = {}) { return count_rows(a(), sql, params); }

  // B joins through a key change of A that the relay took at place 1.
  void add_b() {
    // B's store has to be open first, because the key package that the change adds is made from
    // it.
    b_.emplace(open_store(dir_, "b", b_id_));
    auto change = enqueue_change(a(), kRoom, "add-b", {key_package_of(*b_)}, {}, kNow);
    ASSERT_TRUE(change) << change.error().message();
    // Acceptance does not finish the change: its row stays with place 1 and its commit stays
    // pending. The two steps that follow complete it by hand.
    auto settled = record_post_answer(a(), kRoom, "add-b", outcome::Accepted{1});
    ASSERT_TRUE(settled) << settled.error().message();
    // What reading the change back does on A.
    must(rooms::apply_own_key_change(a(), kRoom), "merge");
    // An accepted key change still counts as the room's one change. With this row left in place,
    // the later enqueue_change in the removal test would be refused.
    must(a().connection().execute("DELETE FROM outbox WHERE local_id = 'add-b'"), "row");
    // The Welcome and the commit both come from the SealedChange that enqueue_change returned. The
    // Welcome can be dereferenced here because this change adds a device; a change that only
    // removes has none.
    auto joined = rooms::join_room_from_welcome(*b_, kRoom, kRoom, *change->welcome, 2, change->commit,
                                                [](std::string_view, BytesView, bool) { return true; });
    ASSERT_TRUE(joined) << joined.error().message();
    must(store::put_room_roles(*b_, kRoom, roles_, 0, std::nullopt), "roles");
    // The double dereference goes through the result and then through the optional key inside it.
    // Both hold a value because the constructor made A's account key.
    must(store::remember_person(*b_, person_id('a'), **store::account_public_key(a()), std::nullopt),
         "pin A's key");
  }

  // B opens A's sealed bytes as the entry at `place`.
  expected<rooms::Received, StoreError> b_opens(const Bytes& bytes, std::int64_t place) {
    // The caller's later queries on B depend on the commit at the end. An opening that fails
    // returns before it, so its writes are not committed.
    auto tx = store::Transaction::begin(b_->connection());
    if (!tx) return unexpected(tx.error());
    // Place 2 gives "r1:2", the room:place form that local ids may not take. It names the entry;
    // the message B stores is still found under the sender's own id, such as p1.
    const std::string id = fmt::format("{}:{}", kRoom, place);
    rooms::EntryToOpen entry{kRoom, id, std::nullopt, a_id_, bytes, false, kNow, false};
    NV_TRY(rooms::Received got,
           rooms::open_room_message(*b_, entry, [](const rooms::Newcomer&) { return true; }));
    NV_TRY_VOID(tx->commit());
    return got;
  }

  // Members are destroyed in reverse order, so both stores close before the clock and the
  // directory they use go away. Keep dir_ and clock_ declared above the stores.
  TempDir dir_;
  ManualClock clock_;
  std::string a_id_ = person_id('a') + "/desk";
  std::string b_id_ = person_id('b') + "/laptop";
  store::RoomRoles roles_;
  std::optional<store::Store> a_;
  std::optional<store::Store> b_;
};

// Three kinds of content leave three different traces: the post makes a message row and an outbox
// row, the reaction an outbox row alone, and the typing mark just a change in the group. That is
// why the final counts are two outbox rows and one message.
TEST_F(OutboxTest, APostWaitsAtOnceOtherKindsOnlyQueueAndTypingMarksLeaveNoRow) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p1", "hello"), kNow));
  EXPECT_EQ(store::message_delivery(a(), "p1").value(), std::optional(store::Delivery::Waiting));
  // An unknown id is a successful lookup with an empty answer, not an error.
  EXPECT_EQ(store::message_delivery(a(), "nobody").value(), std::nullopt);

  // A reaction changes nothing in the messages until it is read back.
  ASSERT_TRUE(enqueue_message(a(), kRoom, react("r1x", "p1"), kNow + 1));
  EXPECT_EQ(rows("SELECT count(*) FROM reactions"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = 'r1x' AND content IS NOT NULL"), 1);

  // Taken after the post and the reaction were sealed, so the difference found below can only come
  // from the typing mark.
  const mls::GroupState before_typing = group();
  auto sealed = enqueue_message(a(), kRoom, typing("t1"), kNow + 2);
  ASSERT_TRUE(sealed) << sealed.error().message();
  EXPECT_FALSE(sealed->empty());
  EXPECT_NE(group(), before_typing);  // the ratchet step of a typing mark is kept
  EXPECT_EQ(rows("SELECT count(*) FROM outbox"), 2);
  EXPECT_EQ(rows("SELECT count(*) FROM messages"), 1);
}

// A reused id is refused before anything is sealed, whatever holds it and
// whatever kind the new content is.
TEST_F(OutboxTest, AnIdInUseIsRefusedAndChangesNothing) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p1", "hello"), kNow));
  // The two ids are held in different places: p1 has a message row, while e1 exists only in the
  // outbox. The cases below reuse both, so a check that looked at one table alone would let one of
  // them through.
  ASSERT_TRUE(enqueue_message(a(), kRoom, edit("e1", "p1", "hello!"), kNow));
  struct Row {
    const char* name;
    MessageContent content;
  };
  const Row cases[] = {
      {"a post over a stored message", post("p1", "again")},
      {"a typing mark over a stored message", typing("p1")},
      {"a reaction over a waiting edit", react("e1", "p1")},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    // Sealing moves the ratchet even for content that is never stored, so an equal group
    // afterwards shows that the refusal came before sealing and not from a later failed insert.
    const mls::GroupState before = group();
    const std::int64_t outbox = rows("SELECT count(*) FROM outbox");
    auto refused = enqueue_message(a(), kRoom, row.content, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), StoreError::Kind::Refused);
    EXPECT_EQ(refused.error().detail(), fmt::format("the id {} is already used on this device; make ids with "
                                                    "message::new_id",
                                                    row.content.id()));
    EXPECT_EQ(group(), before);
    EXPECT_EQ(rows("SELECT count(*) FROM outbox"), outbox);
    // One message is right although two things were queued, because the edit has no message row.
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), 1);
  }
}

TEST_F(OutboxTest, APostsLocalIdIsCheckedBeforeSealing) {
  struct Row {
    const char* name;
    std::string id;
    // The id as the error prints it, in quotes, so that an empty id is still visible in the text.
    std::string shown;
  };
  const Row cases[] = {
      {"empty", "", "\"\""},
      // received messages are named room:place
      {"with a colon", "r1:4", "\"r1:4\""},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const mls::GroupState before = group();
    auto refused = enqueue_post(a(), kRoom, row.id, "hi", {}, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().detail(),
              "a local id is not empty and has no ':' (received messages use room:place): " + row.shown);
    EXPECT_EQ(group(), before);
  }
  // A valid id passes with the same text, and the mention is stored on A at queuing, before any
  // answer from the relay.
  ASSERT_TRUE(enqueue_post(a(), kRoom, "p9", "hi", {records::MentionIn{person_id('a'), std::nullopt}}, kNow));
  EXPECT_EQ(rows("SELECT count(*) FROM mentions WHERE message_id = 'p9'"), 1);
}

TEST_F(OutboxTest, OneKeyChangePerRoomWaitingOrAccepted) {
  store::Store other = open_store(dir_, "c", person_id('c') + "/phone");
  auto first = enqueue_change(a(), kRoom, "k1", {key_package_of(other)}, {}, kNow);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_TRUE(first->welcome);
  // The newcomers are stored as a JSON array of device identities and compared here as exact text,
  // so a change in spacing or quoting would fail this check.
  EXPECT_EQ(store::testing::count(a().connection(),
                                  "SELECT count(*) FROM outbox WHERE local_id = 'k1' AND added = ?1",
                                  {"[\"" + person_id('c') + "/phone\"]"}),
            1);
  const std::string refusal = "a key change for r1 is already waiting for the room's answer";
  // This second change adds and removes nobody, yet the error speaks of the waiting change.
  auto waiting = enqueue_change(a(), kRoom, "k2", {}, {}, kNow);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().detail(), refusal);

  // Acceptance does not free the room. The row keeps its place until reading reaches it, so the
  // next change meets the same refusal as before the answer.
  ASSERT_TRUE(record_post_answer(a(), kRoom, "k1", outcome::Accepted{3}));
  auto accepted = enqueue_change(a(), kRoom, "k2", {}, {}, kNow);
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.error().detail(), refusal);
}

TEST_F(OutboxTest, AKeyChangeThatOnlyRemovesRecordsNoNewcomers) {
  // Gives the group a second device to remove, and clears the row of the change that added it so
  // that another change may be queued.
  add_b();
  auto removed = enqueue_change(a(), kRoom, "k-rm", {}, {b_id_}, kNow);
  ASSERT_TRUE(removed) << removed.error().message();
  EXPECT_FALSE(removed->welcome);
  // A change without newcomers stores an empty array, not NULL, while its missing Welcome is NULL.
  EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = 'k-rm' AND added = '[]' AND welcome IS NULL"),
            1);
}

// Rows go in the order they were queued, whatever the clock said then.
TEST_F(OutboxTest, PendingOutboxListsWaitingAndHeldRowsInQueueOrder) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("pb", "b"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("pa", "a"), kNow));  // same time: the order of queuing decides
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p0", "zero"), kNow - 5));  // the clock stepped back
  ASSERT_TRUE(enqueue_message(a(), kRoom, edit("e-acc", "pa", "A"), kNow + 1));
  ASSERT_TRUE(enqueue_message(a(), kRoom, react("x-fail", "pa"), kNow + 2));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-held", "later"), kNow + 3));
  // No upload is waiting under ref1, so this post does not hold back the rows queued after it: n1
  // and k-late are still listed below.
  MessageContent with_files = post("p-files", "see");
  std::get<MessageContent::Post>(with_files.value)
      .files.push_back(
          records::FileIn{"a.txt", 3, "text/plain", "ref1", std::string(64, 'a'), std::string(64, 'b')});
  ASSERT_TRUE(enqueue_message(a(), kRoom, with_files, kNow + 4));
  ASSERT_TRUE(
      enqueue_message(a(), kRoom, MessageContent{MessageContent::Room{"n1", "New name", {}, {}}}, kNow + 5));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "e-acc", outcome::Accepted{7}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "x-fail", outcome::Rejected{"no"}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p-held", outcome::PostingLimit{60'000}));
  store::Store other = open_store(dir_, "c", person_id('c') + "/phone");
  // Carries the earliest time of all the rows, kNow - 10, but is queued last and must be listed
  // last.
  ASSERT_TRUE(enqueue_change(a(), kRoom, "k-late", {key_package_of(other)}, {}, kNow - 10));

  auto items = pending_outbox(a(), kRoom);
  ASSERT_TRUE(items) << items.error().message();
  std::vector<std::string> ids;
  for (const auto& item : *items) ids.push_back(item.local_id);
  // Nine rows were queued. The accepted edit and the failed reaction drop out, and the other seven
  // stay in queue order, the held post among them.
  EXPECT_EQ(ids, (std::vector<std::string>{"pb", "pa", "p0", "p-held", "p-files", "n1", "k-late"}));
  // The limit of 60,000 ms counts from the store's clock at the time of the answer, which still
  // stands at kNow.
  EXPECT_EQ((*items)[3].waiting_until, std::optional<std::int64_t>(kNow + 60'000));
  EXPECT_EQ((*items)[4].file_refs, std::vector<std::string>{"ref1"});
  EXPECT_FALSE((*items)[4].room_change);
  // A new name is sent marked as a room change.
  EXPECT_TRUE((*items)[5].room_change);
  EXPECT_TRUE((*items)[5].file_refs.empty());
  EXPECT_FALSE(items->front().is_change);
  EXPECT_FALSE(items->front().room_change);

  // One damaged content fails the whole list.
  must(a().connection().execute("UPDATE outbox SET content = X'7B' WHERE local_id = 'pb'"), "damage");
  // The other six rows are still readable, but the caller gets an error naming pb and no partial
  // list.
  auto damaged = pending_outbox(a(), kRoom);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().detail().starts_with("the waiting message pb is damaged: "))
      << damaged.error().detail();
}

// Each answer to each kind of row, and what it leaves in the store.
TEST_F(OutboxTest, RecordPostAnswerSettlesEachKindOfRow) {
  struct Row {
    const char* name;
    std::string id;  // of a row queued by the test: "post", "react" or "change"
    SendOutcome answer;
    OutboxSettlement settled;
    std::int64_t outbox_rows;                 // rows of this id left
    std::int64_t accepted_rows;               // of those, with accepted_seq
    std::int64_t failed_rows;                 // of those, failed
    std::optional<store::Delivery> delivery;  // of the post
    // Whether place 5 is noted in own_entries as this device's entry; true for the three accepted
    // answers and false for the rest.
    bool own_entry;
    bool change_kept;  // the round's queued key change is still pending
  };
  // Adding this to kNow would overflow a signed 64-bit value, so the expected hold time is the
  // maximum itself and not a wrapped, negative time.
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Row cases[] = {
      {"post accepted", "post", outcome::Accepted{5}, settlement::Settled{}, 0, 0, 0, store::Delivery::Sent,
       true, true},
      {"reaction accepted", "react", outcome::Accepted{5}, settlement::Settled{}, 1, 1, 0,
       store::Delivery::Waiting, true, true},
      {"change accepted", "change", outcome::Accepted{5}, settlement::Settled{}, 1, 1, 0,
       store::Delivery::Waiting, true, true},
      {"post behind", "post", outcome::Behind{}, settlement::Behind{}, 1, 0, 0, store::Delivery::Waiting,
       false, true},
      {"change behind", "change", outcome::Behind{}, settlement::ChangeDropped{}, 0, 0, 0,
       store::Delivery::Waiting, false, false},
      {"post held", "post", outcome::PostingLimit{5000}, settlement::HeldUntil{kNow + 5000}, 1, 0, 0,
       store::Delivery::Waiting, false, true},
      // the relay may send any 64-bit value
      {"change held past the end of time", "change", outcome::PostingLimit{max}, settlement::HeldUntil{max},
       1, 0, 0, store::Delivery::Waiting, false, true},
      {"post refused", "post", outcome::Rejected{"too big"}, settlement::Rejected{"too big"}, 1, 0, 1,
       store::Delivery::Failed, false, true},
      {"reaction refused", "react", outcome::Rejected{"no"}, settlement::Rejected{"no"}, 1, 0, 1,
       store::Delivery::Waiting, false, true},
      {"change refused", "change", outcome::Rejected{"no"}, settlement::Rejected{"no"}, 0, 0, 0,
       store::Delivery::Waiting, false, false},
  };
  // One store supplies the key package for every round. Its device never becomes a member, since
  // no round merges the change it queues.
  store::Store other = open_store(dir_, "c", person_id('c') + "/phone");
  int round = 0;
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    ++round;
    // Fresh rows each round under new ids; the room's earlier rows are cleared.
    must(a().connection().execute("DELETE FROM outbox"), "clear");
    // Deleting the outbox row does not touch the group, so a commit left pending by the previous
    // round is discarded separately. In the first round nothing is pending, and the call has to
    // succeed then as well.
    must(rooms::discard_own_key_change(a(), kRoom), "no pending change");
    // The messages table is not cleared between rounds. Without the number, the second round's
    // post would be refused as an id already in use.
    const std::string post_id = fmt::format("post{}", round);
    const std::string react_id = fmt::format("react{}", round);
    const std::string change_id = fmt::format("change{}", round);
    ASSERT_TRUE(enqueue_message(a(), kRoom, post(post_id, "hello"), kNow));
    ASSERT_TRUE(enqueue_message(a(), kRoom, react(react_id, post_id), kNow));
    ASSERT_TRUE(enqueue_change(a(), kRoom, change_id, {key_package_of(other)}, {}, kNow));
    const std::string id = row.id == "post" ? post_id : row.id == "react" ? react_id : change_id;
    // Taken once all three rows are queued, so it already contains the pending commit and shows
    // just what the answer changes.
    const mls::GroupState before = group();

    auto got = record_post_answer(a(), kRoom, id, row.answer);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, row.settled);
    EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = ?1", {id}), row.outbox_rows);
    EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = ?1 AND accepted_seq = 5", {id}),
              row.accepted_rows);
    // The failure time comes from the store's clock, which this test never moves, hence kNow.
    EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = ?1 AND failed_reason IS NOT NULL AND "
                   "failed_at = ?2",
                   {id, kNow}),
              row.failed_rows);
    // Read from the post in every round, even when the reaction or the change was answered.
    // Waiting in those rows shows that an answer to one row leaves its neighbours alone.
    EXPECT_EQ(store::message_delivery(a(), post_id).value(), row.delivery);
    EXPECT_EQ(rows("SELECT count(*) FROM own_entries WHERE room = 'r1' AND seq = 5"), row.own_entry ? 1 : 0);
    EXPECT_EQ(group().pending.has_value(), row.change_kept);
    // Nothing but a dropped commit touches the group.
    if (row.change_kept) {
      EXPECT_EQ(group(), before);
    }
    // Each accepted case uses place 5, so an entry left over from one round would make the next
    // round's check wrong.
    must(a().connection().execute("DELETE FROM own_entries"), "clear own entries");
  }
}

TEST_F(OutboxTest, RecordPostAnswerRefusesRowsThatCannotBeAnswered) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p1", "hello"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, edit("e1", "p1", "hi"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p2", "x"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "e1", outcome::Accepted{4}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p2", outcome::Rejected{"no"}));
  // Marked failed and accepted at once: the failure is told first.
  must(a().connection().execute("UPDATE outbox SET accepted_seq = 9 WHERE local_id = 'p2'"), "accept");
  struct Row {
    const char* name;
    std::string room;
    std::string id;
    StoreError::Kind kind;
    std::string text;
  };
  // The second case uses an id that does wait, but in r1: a row is looked up by room and id
  // together.
  const Row cases[] = {
      {"no such row", "r1", "nope", StoreError::Kind::Invalid,
       "nothing called nope waits in the outbox of r1"},
      {"another room's row", "r2", "p1", StoreError::Kind::Invalid,
       "nothing called p1 waits in the outbox of r2"},
      {"failed", "r1", "p2", StoreError::Kind::Refused,
       "p2 was marked failed in room r1; try it again or discard it before the room answers"},
      {"accepted", "r1", "e1", StoreError::Kind::Invalid,
       "e1 was already accepted at place 4; it waits only for reading to reach it"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = record_post_answer(a(), row.room, row.id, outcome::Accepted{8});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), row.kind);
    EXPECT_EQ(got.error().detail(), row.text);
  }
  // The one entry is e1's acceptance at place 4 from the setup; none of the four refused answers
  // recorded place 8.
  EXPECT_EQ(rows("SELECT count(*) FROM own_entries"), 1);
}

// Each writing step fails after its MLS step: nothing of the ratchet, the
// pending commit or the rows stays.
TEST_F(OutboxTest, AFailureAfterTheMlsStepLeavesNoMlsStateBehind) {
  store::Store other = open_store(dir_, "c", person_id('c') + "/phone");
  // One failed post and one waiting post are prepared, because sending again needs the former and
  // resealing the latter.
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-failed", "x"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p-failed", outcome::Rejected{"no"}));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-wait", "y"), kNow));
  struct Row {
    const char* name;
    const char* trigger;  // fires after the MLS step
    // The step is stored as a function so that it runs only after its trigger has been created.
    std::function<expected<void, StoreError>()> step;
  };
  // Drops the value of a successful result, so steps with different result types fit the one
  // function type. requeue_failed_post already returns no value and is used without it.
  auto as_void = [](auto got) -> expected<void, StoreError> {
    if (!got) return unexpected(got.error());
    return {};
  };
  const Row cases[] = {
      {"enqueue a post", "BEFORE INSERT ON outbox",
       [&] { return as_void(enqueue_message(a(), kRoom, post("p-new", "z"), kNow)); }},
      {"enqueue a reaction", "BEFORE INSERT ON outbox",
       [&] { return as_void(enqueue_message(a(), kRoom, react("x-new", "p-wait"), kNow)); }},
      {"enqueue a change", "BEFORE INSERT ON outbox",
       [&] { return as_void(enqueue_change(a(), kRoom, "k-new", {key_package_of(other)}, {}, kNow)); }},
      {"reseal", "BEFORE UPDATE ON outbox",
       [&] { return as_void(reseal_outbox_message(a(), kRoom, "p-wait")); }},
      {"send a failed post again", "BEFORE UPDATE OF bytes ON outbox",
       [&] { return requeue_failed_post(a(), kRoom, "p-failed", kNow); }},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    const mls::GroupState before = group();
    const std::int64_t outbox = rows("SELECT count(*) FROM outbox");
    const std::int64_t messages = rows("SELECT count(*) FROM messages");
    // In SQLite, RAISE(ABORT) undoes the failing statement but leaves the transaction open. The
    // ratchet step therefore disappears only if the outbox function itself rolls back, which is
    // what this checks. A TEMP trigger belongs to this connection and is not written to the
    // database file.
    must(a().connection().execute_batch(
             fmt::format("CREATE TEMP TRIGGER fail_after_mls {} BEGIN SELECT RAISE(ABORT, 'injected'); END;",
                         row.trigger)),
         "trigger");
    auto got = row.step();
    // Dropped before the checks, since the next round creates a trigger under the same name and
    // its step must meet only its own failure.
    must(a().connection().execute_batch("DROP TRIGGER fail_after_mls;"), "drop trigger");
    ASSERT_FALSE(got);
    // The exact text shows that the step got as far as the trigger and was not turned away by an
    // earlier check.
    EXPECT_EQ(got.error().detail(), "injected");
    EXPECT_EQ(group(), before);
    EXPECT_EQ(rows("SELECT count(*) FROM outbox"), outbox);
    EXPECT_EQ(rows("SELECT count(*) FROM messages"), messages);
    // Matters for the last case: sending again would turn the post to waiting, and that too has to
    // be undone with the rest.
    EXPECT_EQ(store::message_delivery(a(), "p-failed").value(), std::optional(store::Delivery::Failed));
  }

  // A change met by Behind keeps its pending commit when deleting its row fails.
  ASSERT_TRUE(enqueue_change(a(), kRoom, "k1", {key_package_of(other)}, {}, kNow));
  // Holds the staged commit. Answering Behind discards that commit and deletes the row in one
  // transaction, so when the delete fails the commit must come back with it.
  const mls::GroupState staged = group();
  ASSERT_TRUE(staged.pending);
  must(a().connection().execute_batch("CREATE TEMP TRIGGER fail_after_mls BEFORE DELETE ON outbox BEGIN "
                                      "SELECT RAISE(ABORT, 'injected'); END;"),
       "trigger");
  auto dropped = record_post_answer(a(), kRoom, "k1", outcome::Behind{});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(group(), staged);
  EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = 'k1'"), 1);
}

// After ChangeDropped the room takes a new key change.
TEST_F(OutboxTest, ADroppedChangeMakesRoomForTheNext) {
  store::Store other = open_store(dir_, "c", person_id('c') + "/phone");
  ASSERT_TRUE(enqueue_change(a(), kRoom, "k1", {key_package_of(other)}, {}, kNow));
  auto dropped = record_post_answer(a(), kRoom, "k1", outcome::Behind{});
  ASSERT_TRUE(dropped);
  EXPECT_EQ(*dropped, OutboxSettlement(settlement::ChangeDropped{}));
  EXPECT_FALSE(group().pending);
  // The same device can be offered again, with a new key package, because the dropped change never
  // added it.
  auto next = enqueue_change(a(), kRoom, "k2", {key_package_of(other)}, {}, kNow);
  ASSERT_TRUE(next) << next.error().message();
}

// A row without content (as older versions left posts) is resealed as the
// stored post, files and reply kept, mentions not.
TEST_F(OutboxTest, ResealRebuildsAPostWithoutContentFromTheStoredMessage) {
  // B is needed as a real reader: only opening the new bytes shows what the rebuilt content holds.
  add_b();
  MessageContent with_files = post("p1", "look");
  auto& p = std::get<MessageContent::Post>(with_files.value);
  p.files.push_back(
      records::FileIn{"a.txt", 3, "text/plain", "ref1", std::string(64, 'a'), std::string(64, 'b')});
  p.mentions.push_back(records::Mention{records::Mention::Person{person_id('b')}});
  ASSERT_TRUE(enqueue_message(a(), kRoom, with_files, kNow));
  must(a().connection().execute("UPDATE outbox SET content = NULL WHERE local_id = 'p1'"), "old row");

  auto sealed = reseal_outbox_message(a(), kRoom, "p1");
  ASSERT_TRUE(sealed) << sealed.error().message();
  // The returned bytes are the ones stored in the row, and content stays NULL because the rebuilt
  // post is not written back.
  EXPECT_EQ(
      rows("SELECT count(*) FROM outbox WHERE local_id = 'p1' AND bytes = ?1 AND content IS NULL", {*sealed}),
      1);
  // Place 2 follows the key change at place 1. B never sees the bytes from the first sealing, so
  // it has to open a message whose ratchet step comes after one it skipped.
  auto opened = b_opens(*sealed, 2);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(count_rows(*b_, "SELECT count(*) FROM messages WHERE id = 'p1' AND text = 'look'"), 1);
  EXPECT_EQ(
      count_rows(*b_, "SELECT count(*) FROM message_files WHERE message_id = 'p1' AND file_ref = 'ref1'"), 1);
  // The post as queued did mention B. The rebuild takes text, reply and files from the stored
  // message, so the mention is lost.
  EXPECT_EQ(count_rows(*b_, "SELECT count(*) FROM mentions WHERE message_id = 'p1'"), 0);

  auto missing = reseal_outbox_message(a(), kRoom, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().detail(), "no chat message nope waits in the outbox of r1");
}

TEST_F(OutboxTest, AFailedPostIsSentAgainOnlyWhenItIsOwnAndFailed) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-fail", "x"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-wait", "y"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, edit("e-fail", "p-wait", "z"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p-fail", outcome::Rejected{"the room was gone for 30 days"}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "e-fail", outcome::Rejected{"no"}));
  // A failed post whose outbox row went: nothing is left to send.
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p-rowless", "w"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p-rowless", outcome::Rejected{"no"}));
  must(a().connection().execute("DELETE FROM outbox WHERE local_id = 'p-rowless'"), "row");
  must(a().connection().execute(
           "INSERT INTO messages (id, room, author, author_kind, sent_at, text, delivery) "
           "VALUES ('p-other', 'r1', ?1, 'person', 1, 't', 'failed')",
           {b_id_}),
       "another device's post");
  // Reviewed answers are stored under their agent's identity.
  for (const auto& [id, person] :
       {std::pair{"p-answer", person_id('a')}, std::pair{"p-theirs", person_id('b')}}) {
    // The author is an agent identity under a person, so neither row carries A's device identity.
    // The author check accepts p-answer because the person is A and refuses p-theirs because it is
    // B.
    must(a().connection().execute(
             "INSERT INTO messages (id, room, author, author_kind, sent_at, text, review, "
             "delivery) VALUES (?1, 'r1', ?2, 'agent', 1, 't', 'reviewed', 'failed')",
             {std::string(id), person + "/agent.0123456789ab.desk"}),
         "a reviewed answer");
  }
  struct Row {
    const char* name;
    std::string id;
    std::string text;
  };
  // The cases fall into the refusals of the message check (unknown message, wrong author, not
  // failed) and those of the outbox, which come up only when the message itself passes but no
  // failed row is there to send.
  const Row cases[] = {
      {"waiting", "p-wait",
       "p-wait was not refused (its delivery is waiting); only a failed post can be sent again"},
      {"not a message of the room", "nope", "nope is not a message in room r1; nothing was sent again"},
      {"another device's", "p-other", "p-other is not this device's own post; nothing was sent again"},
      {"another person's reviewed answer", "p-theirs",
       "p-theirs is not this device's own post; nothing was sent again"},
      // passes the author check; the outbox decides
      {"an own reviewed answer", "p-answer",
       "p-answer has no failed post in the outbox of r1; nothing was sent again"},
      // a failed edit has no message row of its own
      {"a failed edit", "e-fail", "e-fail is not a message in room r1; nothing was sent again"},
      {"no outbox row", "p-rowless",
       "p-rowless has no failed post in the outbox of r1; nothing was sent again"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    auto got = requeue_failed_post(a(), kRoom, row.id, kNow + 10);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Refused);
    EXPECT_EQ(got.error().detail(), row.text);
  }

  // Read before the call, so the query below can tell that the post was sealed anew and not merely
  // marked as waiting.
  const Bytes old_bytes =
      *a().connection().query_one<Bytes>("SELECT bytes FROM outbox WHERE local_id = 'p-fail'", {},
                                         [](const store::Row& r) { return r.bytes(0); });
  ASSERT_TRUE(requeue_failed_post(a(), kRoom, "p-fail", kNow + 10));
  // The failure marks are cleared and created_at becomes the time passed in, kNow + 10, not the
  // time of the first queuing.
  EXPECT_EQ(
      rows("SELECT count(*) FROM outbox WHERE local_id = 'p-fail' AND failed_reason IS NULL AND failed_at IS "
           "NULL AND waiting_until IS NULL AND created_at = ?1 AND bytes != ?2",
           {kNow + 10, old_bytes}),
      1);
  EXPECT_EQ(store::message_delivery(a(), "p-fail").value(), std::optional(store::Delivery::Waiting));
  auto items = pending_outbox(a(), kRoom);
  ASSERT_TRUE(items);
  // p-fail was queued before p-wait; sending it again moves it to the end of the queue.
  EXPECT_EQ(items->back().local_id, "p-fail");
}

TEST_F(OutboxTest, FailedMessagesAreListedWithTheirKindAndTarget) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p1", "hello"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, react("x1", "p1"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p2", "old"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "x1", outcome::Rejected{"no"}));
  // x1 has already failed at kNow, so the two posts get a later failure time, kNow + 5, that they
  // share.
  clock_.set_ms(kNow + 5);
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p1", outcome::Rejected{"too big"}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p2", outcome::Rejected{"too big"}));
  // A row as older versions left posts: without content.
  must(a().connection().execute("UPDATE outbox SET content = NULL WHERE local_id = 'p2'"), "old row");
  auto failed = failed_outbox_messages(a(), kRoom);
  ASSERT_TRUE(failed) << failed.error().message();
  // x1 comes first by failure time although p1 was queued before it; p1 and p2 share a time and
  // are ordered by id. A reaction shows the message it points at, while a post has no target,
  // whether or not its content is stored.
  EXPECT_EQ(*failed, (std::vector<FailedPost>{{"x1", "react", "p1", "no", kNow},
                                              {"p1", "post", std::nullopt, "too big", kNow + 5},
                                              {"p2", "post", std::nullopt, "too big", kNow + 5}}));
  must(a().connection().execute("UPDATE outbox SET content = X'7B7D' WHERE local_id = 'x1'"), "damage");
  auto damaged = failed_outbox_messages(a(), kRoom);
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(damaged.error().detail().starts_with("the failed message x1 in r1 is damaged: "))
      << damaged.error().detail();
}

TEST_F(OutboxTest, RemoveFailedPostTakesOnlyThatPost) {
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p1", "first words"), kNow));
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p2", "second words"), kNow));
  // The three posts play different parts: p1 is removed, p2 has failed and must stay, and p3 is
  // still waiting and cannot be removed.
  ASSERT_TRUE(enqueue_message(a(), kRoom, post("p3", "third words"), kNow));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p1", outcome::Rejected{"no"}));
  ASSERT_TRUE(record_post_answer(a(), kRoom, "p2", outcome::Rejected{"no"}));
  must(a().connection().execute("INSERT INTO draft_links (draft, post) VALUES ('d1', 'p1')"), "draft link");

  auto waiting = store::remove_failed_post(a(), kRoom, "p3");
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().detail(),
            "p3 was not refused (its delivery is waiting); only a failed post can be removed");
  auto other_room = store::remove_failed_post(a(), "r2", "p1");
  ASSERT_FALSE(other_room);
  EXPECT_EQ(other_room.error().detail(), "p1 is not a message in room r2; nothing was removed");

  // p1 was stored first, so its rowid lies below this maximum. A rowid above it afterwards shows
  // that the row was moved to the end.
  const std::int64_t last = rows("SELECT MAX(rowid) FROM messages");
  ASSERT_TRUE(store::remove_failed_post(a(), kRoom, "p1"));
  // A deletion mark moved to the end, so the next snapshot carries it.
  EXPECT_EQ(rows("SELECT count(*) FROM messages WHERE id = 'p1' AND deleted = 1 AND text = ''"), 1);
  EXPECT_GT(rows("SELECT rowid FROM messages WHERE id = 'p1'"), last);
  // The deletion mark is still a row, but it no longer counts as a message of the room, so a
  // second removal gets the same answer as an unknown id.
  auto again = store::remove_failed_post(a(), kRoom, "p1");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(), "p1 is not a message in room r1; nothing was removed");
  EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = 'p1'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM search WHERE message_id = 'p1'"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM draft_links"), 0);
  EXPECT_EQ(rows("SELECT count(*) FROM outbox WHERE local_id = 'p2' AND failed_reason = 'no'"), 1);
  // Compared with p3, which no removal touched, so the check does not depend on how many search
  // rows a post has.
  EXPECT_EQ(rows("SELECT count(*) FROM search WHERE message_id = 'p2'"),
            rows("SELECT count(*) FROM search WHERE message_id = 'p3'"));
  EXPECT_EQ(store::message_delivery(a(), "p2").value(), std::optional(store::Delivery::Failed));
}

TEST_F(OutboxTest, WelcomesAreListedInQueueOrderAndDeletedOnce) {
  // One Welcome for two recipients becomes two queued rows, each with an id of its own and the
  // same place, 4, so that each delivery can be ticked off separately.
  must(store::insert_welcomes(a(), kRoom, 4, Bytes{1, 2}, "[\"x/1\",\"y/2\"]"), "queue");
  auto queued = store::queued_welcomes(a());
  ASSERT_TRUE(queued);
  // Fatal on purpose, because the lines below index both elements.
  ASSERT_EQ(queued->size(), 2u);
  EXPECT_EQ((*queued)[0].to_identity, "x/1");
  EXPECT_EQ((*queued)[1].seq, 4);
  ASSERT_TRUE(store::delete_welcome(a(), (*queued)[0].id));
  // The second delete of the same id is an error and not a silent success, so a caller learns that
  // nothing was there.
  auto again = store::delete_welcome(a(), (*queued)[0].id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().detail(),
            fmt::format("no Welcome waits with id {}; nothing was deleted", (*queued)[0].id));
  // The Welcome for y/2 remains: deleting goes by row id and leaves the other recipient's copy
  // alone.
  EXPECT_EQ(store::queued_welcomes(a())->size(), 1u);
}

}  // namespace
}  // namespace nolvane::core::outbox
