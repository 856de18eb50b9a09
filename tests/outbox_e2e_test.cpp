// The outbox and the entry application against a real nolvane-relay:
// posts, answers that say the room moved on, the agents' posting limit,
// failed posts sent again, and what reading a room brings back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/clock.h"
#include "base/encoding.h"
#include "core/ops/roles_ops.h"
#include "core/outbox/gaps.h"
#include "core/outbox/outbox.h"
#include "core/records/message.h"
#include "core/rooms/groups.h"
#include "core/rooms/seal.h"
#include "core/rooms/welcome_join.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/outbox.h"
#include "core/store/roles.h"
#include "core/store/sync_position.h"
#include "core/store/test_support.h"
#include "core/sync/flush.h"
#include "tests/relay_driver.h"
#include "tests/three_devices.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;

void must(const auto& done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message());
}

using outbox::RoomChange;

// What an opened entry made, when it is a T.
template <typename T>
const T* received_as(const RoomChange& change) {
  const auto* received = std::get_if<rooms::Received>(&change);
  return received ? std::get_if<T>(&received->value) : nullptr;
}

using Changes = std::vector<RoomChange>;

// Reads the room to its end; none of these tests stays away that long.
Changes read(Member& m) {
  Reading reading = read_room(m, kRoom);
  EXPECT_FALSE(reading.away) << m.identity << " met the away answer";
  return std::move(reading.changes);
}

class OutboxLive : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& flags = {}) {
    const std::string binary = relay_binary();
    ASSERT_EQ(access(binary.c_str(), X_OK), 0) << binary << " is not an executable nolvane-relay";
    relay_ = std::make_unique<net::live::RelayProcess>(binary, flags);
    ASSERT_FALSE(relay_->address().empty()) << "the relay did not print its address";
    server_ = relay_->address();
    a_ = new_person_device(server_, dir_.path(), "a", "ann@example.org", "ann.042", "desk-a1b2c3");
    b_ = new_person_device(server_, dir_.path(), "b", "bob@example.org", "bob.042", "laptop-d4e5f6");
    roles_.owner = a_.person_id();
    roles_.admins = {b_.person_id()};
    open_room(a_, kRoom, roles_);
  }

  // `by` adds `joiner` with a key package from the relay; the change is read
  // back, its Welcome handed over, and the joiner joins.
  void add(Member& by, Member& joiner, std::string_view change_id) {
    const Bytes package = take_key_package(by, joiner.identity);
    auto change = outbox::enqueue_change(by.store(), kRoom, change_id, {package}, {}, now_of(by));
    ASSERT_TRUE(change) << change.error().message();
    ASSERT_EQ(flush_outbox(by, kRoom).taken, std::vector<std::string>{std::string(change_id)});
    const std::int64_t place =
        count(by, "SELECT accepted_seq FROM outbox WHERE local_id = ?1", {std::string(change_id)});
    EXPECT_EQ(count(by, "SELECT count(*) FROM welcomes"), 0);
    const auto changes = read(by);
    EXPECT_TRUE(std::ranges::count(changes, RoomChange(outbox::change::OwnEntry{std::uint64_t(place)})))
        << "the change was not read back as " << by.identity << "'s own";
    EXPECT_EQ(count(by, "SELECT count(*) FROM welcomes WHERE to_identity = ?1 AND seq = ?2",
                    {joiner.identity, place}),
              1);
    EXPECT_EQ(send_welcomes(by), 1);
    EXPECT_EQ(count(by, "SELECT count(*) FROM welcomes"), 0);
    join_from_welcome(joiner, wait_for_welcome(joiner, kRoom), roles_, a_);
    EXPECT_EQ(rooms::room_group_epoch(joiner.store(), kRoom).value(),
              rooms::room_group_epoch(by.store(), kRoom).value());
  }

  // A room of A and B where A's post "p1" ("hello") took place 2 and B
  // read it; A has not read it back.
  void start_with_post() {
    start();
    publish_key_packages(b_, 1);
    add(a_, b_, "add-b");
    ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "p1", "hello", {}, now_of(a_)));
    ASSERT_EQ(flush_outbox(a_, kRoom).taken.size(), 1u);
    read(b_);
  }

  store::testing::TempDir dir_;
  std::unique_ptr<net::live::RelayProcess> relay_;
  std::string server_;
  Member a_;
  Member b_;
  store::RoomRoles roles_;
};

TEST_F(OutboxLive, APostWaitsUntilTheRoomTakesItThenLeavesTheOutbox) {
  start();
  publish_key_packages(b_, 1);
  add(a_, b_, "add-b");

  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "p1", "hello", {}, now_of(a_)));
  EXPECT_EQ(store::message_delivery(a_.store(), "p1").value(), std::optional(store::Delivery::Waiting));
  EXPECT_EQ(flush_outbox(a_, kRoom).taken, std::vector<std::string>{"p1"});
  EXPECT_EQ(store::message_delivery(a_.store(), "p1").value(), std::optional(store::Delivery::Sent));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
  // The opening role record is place 0 and the change place 1.
  EXPECT_EQ(count(a_, "SELECT count(*) FROM own_entries WHERE room = 'kitchen' AND seq = 2"), 1);

  const Changes b_read = read(b_);
  ASSERT_EQ(b_read.size(), 1u);
  const auto* post = received_as<rooms::Received::Message>(b_read[0]);
  ASSERT_NE(post, nullptr);
  EXPECT_EQ(post->message.id, "p1");
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages WHERE id = 'p1' AND author = ?1 AND text = 'hello'",
                  {a_.identity}),
            1);
  EXPECT_EQ(read(a_), Changes{outbox::change::OwnEntry{2}});
}

// An edit and a reaction are only tried when sealed: A's store shows them
// once reading reaches their places, and then A and B agree.
TEST_F(OutboxLive, AnEditAndAReactionTakeEffectOnlyWhenReadBack) {
  ASSERT_NO_FATAL_FAILURE(start_with_post());
  read(a_);
  // The post's text and its reactions, as one line.
  auto seen_by = [](Member& m) {
    return m.store()
        .connection()
        .query_one<std::string>(
            "SELECT text || ' ' || COALESCE((SELECT group_concat(person || '=' || emoji) FROM reactions "
            "WHERE message_id = 'p1'), '') FROM messages WHERE id = 'p1'",
            {}, [](const store::Row& r) { return r.text(0); })
        .value();
  };
  const std::string before = seen_by(a_);
  EXPECT_EQ(before, "hello ");

  using records::MessageContent;
  ASSERT_TRUE(outbox::enqueue_message(
      a_.store(), kRoom, MessageContent{MessageContent::Edit{"e1", "p1", "hello again", {}}}, now_of(a_)));
  ASSERT_TRUE(outbox::enqueue_message(
      a_.store(), kRoom, MessageContent{MessageContent::React{"r1", "p1", "+1"}}, now_of(a_) + 1));
  EXPECT_EQ(seen_by(a_), before);
  EXPECT_EQ(flush_outbox(a_, kRoom).taken, (std::vector<std::string>{"e1", "r1"}));
  // Accepted but not read back: the rows wait with their places.
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox WHERE accepted_seq IS NOT NULL"), 2);
  EXPECT_EQ(seen_by(a_), before);

  EXPECT_EQ(read(a_), (Changes{outbox::change::OwnEntry{3}, outbox::change::OwnEntry{4}}));
  EXPECT_EQ(seen_by(a_), "hello again " + a_.person_id() + "=+1");
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);

  EXPECT_EQ(read(b_), (Changes{rooms::Received{rooms::Received::Edited{"p1"}},
                               rooms::Received{rooms::Received::Reacted{"p1", a_.person_id(), "+1"}}}));
  EXPECT_EQ(seen_by(b_), seen_by(a_));
}

// B seals an edit of A's post past the outbox's trial, which refuses it: A
// keeps the place as unreadable at the relay's time and reads on.
TEST_F(OutboxLive, AnEntryTheRoomRefusesIsKeptUnreadableAndReadingGoesOn) {
  ASSERT_NO_FATAL_FAILURE(start_with_post());

  using records::MessageContent;
  const MessageContent edit{MessageContent::Edit{"e1", "p1", "mine now", {}}};
  auto tried = outbox::enqueue_message(b_.store(), kRoom, edit, now_of(b_));
  ASSERT_FALSE(tried);
  ASSERT_EQ(tried.error().kind(), store::StoreError::Kind::Refused);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox"), 0);
  Bytes sealed;
  {
    auto tx = store::Transaction::begin(b_.store().connection());
    must(tx, "begin");
    auto bytes = rooms::seal_room_message(b_.store(), kRoom, net::live::text_bytes(edit.to_json().value()));
    must(bytes, "seal");
    sealed = std::move(*bytes);
    must(tx->commit(), "commit");
  }
  json::Value body;
  body.set("room", kRoom);
  body.set("bytes", base64_encode(sealed));
  const std::uint64_t refused_at = *ok_of(*b_.client, "send", std::move(body)).find("seq")->if_unsigned();
  ASSERT_TRUE(outbox::enqueue_post(b_.store(), kRoom, "b1", "after", {}, now_of(b_)));
  flush_outbox(b_, kRoom);

  const Page page = read_page(a_, kRoom, static_cast<std::int64_t>(refused_at));
  ASSERT_EQ(page.entries.size(), 2u);
  const Changes changes = read(a_);
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0], RoomChange(outbox::change::OwnEntry{2}));
  EXPECT_EQ(changes[1], RoomChange(outbox::change::Unreadable{tried.error().detail(), refused_at}));
  const auto* after = received_as<rooms::Received::Message>(changes[2]);
  ASSERT_NE(after, nullptr);
  EXPECT_EQ(after->message.id, "b1");
  EXPECT_EQ(count(a_, "SELECT count(*) FROM unreadable"), 1);
  EXPECT_EQ(
      count(a_, "SELECT count(*) FROM unreadable WHERE room = ?1 AND seq = ?2 AND reason = ?3 AND at = ?4",
            {kRoom, static_cast<std::int64_t>(refused_at), tried.error().detail(), page.entries[0].at}),
      1);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = 'p1' AND text = 'hello'"), 1);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = 'b1' AND text = 'after'"), 1);
}

// The connection breaks after a send: the row still waits, and the entry
// the room placed carries exactly the bytes it holds, so reading settles it.
TEST_F(OutboxLive, ADroppedAnswerLeavesTheRowToBeRecognisedByItsBytes) {
  start();
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "p1", "hello", {}, now_of(a_)));
  const Bytes sent = send_and_lose_answer(a_, kRoom, "p1");
  EXPECT_EQ(outbox::pending_outbox(a_.store(), kRoom)->size(), 1u);

  Page page = read_page(a_, kRoom, 1);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].bytes, sent);
  EXPECT_EQ(read(a_), (Changes{outbox::change::RoleEntry{0}, outbox::change::OwnEntry{1}}));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(store::message_delivery(a_.store(), "p1").value(), std::optional(store::Delivery::Sent));
}

// B adds C while A holds a message and a key change sealed in the old
// epoch: the flush meets Behind, reads B's change and sends the message
// again resealed, so C can read it; the change is dropped and makes room
// for the next.
TEST_F(OutboxLive, AnAnswerThatTheRoomMovedOnSettlesMessagesAndChangesApart) {
  start();
  Member c = new_person_device(server_, dir_.path(), "c", "cat@example.org", "cat.042", "phone-a7b8c9");
  publish_key_packages(b_, 1);
  publish_key_packages(c, 2);
  add(a_, b_, "add-b");
  read(b_);
  // A role record naming B admin, in the room's role chain that the flush's
  // read checks B's change against.
  auto made_admin = net::change_room_roles(
      *a_.client, kRoom, [&](records::RoleRecord::Ordinary& roles) { roles.admins = roles_.admins; });
  ASSERT_TRUE(made_admin) << made_admin.error().to_string();
  read(b_);

  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "late", "sealed before", {}, now_of(a_)));
  ASSERT_TRUE(outbox::enqueue_change(a_.store(), kRoom, "a-add-c", {take_key_package(a_, c.identity)}, {},
                                     now_of(a_) + 1));
  add(b_, c, "b-add-c");

  const mls::GroupState before = *rooms::open_room_group_of(a_.store(), kRoom);
  const Flushed flushed = flush_outbox(a_, kRoom);
  EXPECT_EQ(flushed.taken, std::vector<std::string>{"late"});
  EXPECT_EQ(flushed.report.dropped_changes, std::vector<std::string>{"a-add-c"});
  EXPECT_TRUE(flushed.report.post_failures.empty());
  EXPECT_EQ(store::message_delivery(a_.store(), "late").value(), std::optional(store::Delivery::Sent));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox WHERE kind = 'change'"), 0);
  // A's staged change is gone and A stands where B's change put the room.
  const mls::GroupState after = *rooms::open_room_group_of(a_.store(), kRoom);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.epoch(), before.epoch() + 1);
  EXPECT_EQ(after.epoch(), rooms::room_group_epoch(b_.store(), kRoom).value());

  read(c);
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages WHERE id = 'late' AND text = 'sealed before'"), 1);

  auto next = outbox::enqueue_change(a_.store(), kRoom, "a-next", {}, {c.identity}, now_of(a_));
  EXPECT_TRUE(next) << next.error().message();
}

// The agent's second post within the (shortened) posting window is held; it
// stays listed and goes out once the time has passed.
TEST_F(OutboxLive, AnAgentPastThePostingLimitIsHeldAndGoesOutLater) {
  start({"--posting-window-ms", "1500"});
  // The flush reads the time from the agent's client: set before each one.
  ManualClock clock;
  Member agent = new_agent(server_, dir_.path(), "g", a_, "0123456789ab", "desk-a1b2c3", {.clock = &clock});
  publish_key_packages(agent, 1);
  add(a_, agent, "add-agent");

  ASSERT_TRUE(outbox::enqueue_post(agent.store(), kRoom, "g1", "first", {}, now_of(agent)));
  ASSERT_TRUE(outbox::enqueue_post(agent.store(), kRoom, "g2", "second", {}, now_of(agent) + 1));
  const std::int64_t before = now_of(agent);
  clock.set_ms(before);
  Flushed flushed = flush_outbox(agent, kRoom);
  EXPECT_EQ(flushed.taken, std::vector<std::string>{"g1"});
  ASSERT_EQ(flushed.report.posting_waits.size(), 1u);
  EXPECT_EQ(flushed.report.posting_waits[0].first, kRoom);
  const std::int64_t held = flushed.report.posting_waits[0].second;
  EXPECT_GT(held, before);
  EXPECT_LE(held, now_of(agent) + 1500);
  auto listed = outbox::pending_outbox(agent.store(), kRoom);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().local_id, "g2");
  EXPECT_EQ(listed->front().waiting_until, std::optional(held));
  // Until then the flush only notes the wait.
  clock.set_ms(held - 1);
  flushed = flush_outbox(agent, kRoom);
  EXPECT_TRUE(flushed.taken.empty());
  EXPECT_EQ(flushed.report.posting_waits,
            (std::vector<std::pair<std::string, std::int64_t>>{{"kitchen", held}}));
  EXPECT_EQ(outbox::pending_outbox(agent.store(), kRoom)->size(), 1u);

  std::this_thread::sleep_for(std::chrono::milliseconds(held - now_of(agent) + 50));
  clock.set_ms(now_of(agent));
  EXPECT_EQ(flush_outbox(agent, kRoom).taken, std::vector<std::string>{"g2"});
  EXPECT_EQ(count(agent, "SELECT count(*) FROM outbox"), 0);
}

// Two posts fail after waiting 30 days for an answer. One is sent again and
// B holds it once; the other is removed and leaves no row behind.
TEST_F(OutboxLive, AFailedPostIsSentAgainOnceAndARemovedOneLeavesNothing) {
  start();
  publish_key_packages(b_, 1);
  add(a_, b_, "add-b");
  read(b_);
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "f1", "again", {}, now_of(a_)));
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "f2", "gone", {}, now_of(a_)));
  must(a_.store().connection().execute("UPDATE outbox SET created_at = created_at - ?1",
                                       {net::kAnswerWaitMs + 1}),
       "age");
  const Flushed failed = flush_outbox(a_, kRoom);
  EXPECT_TRUE(failed.taken.empty());
  const std::string waited(net::kWaitedTooLong);
  EXPECT_EQ(failed.report.post_failures,
            (std::vector<std::pair<std::string, std::string>>{{"f1", waited}, {"f2", waited}}));
  EXPECT_EQ(store::message_delivery(a_.store(), "f1").value(), std::optional(store::Delivery::Failed));
  // Nothing was sent: B reads no post.
  read(b_);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages"), 0);

  ASSERT_TRUE(outbox::requeue_failed_post(a_.store(), kRoom, "f1", now_of(a_)));
  ASSERT_TRUE(store::remove_failed_post(a_.store(), kRoom, "f2"));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox WHERE local_id = 'f2'"), 0);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = 'f2' AND deleted = 0"), 0);
  EXPECT_EQ(flush_outbox(a_, kRoom).taken, std::vector<std::string>{"f1"});

  read(b_);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages WHERE id = 'f1' AND text = 'again'"), 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages"), 1);
}

// Entries are kept a millisecond. B stays away while the room takes B's
// reaction and A changes the group and posts: B's read gets the away
// answer, and settling it keeps a gap, fails the reaction and marks the
// room to be rejoined, so the next apply refuses.
TEST_F(OutboxLive, ADeviceAwayTooLongKeepsAGapFailsItsReactionAndMustRejoin) {
  start({"--entry-keep-ms", "1"});
  Member c = new_person_device(server_, dir_.path(), "c", "cat@example.org", "cat.042", "phone-a7b8c9");
  publish_key_packages(b_, 1);
  publish_key_packages(c, 1);

  // Reading back would already meet the away answer: A merges each change
  // of its own once the relay placed it.
  auto change = [&](const Bytes& package, std::uint64_t place) {
    rooms::SealedChange sealed;
    {
      auto tx = store::Transaction::begin(a_.store().connection());
      must(tx, "begin");
      auto staged = rooms::seal_room_change(a_.store(), kRoom, {package}, {});
      must(staged, "seal the change");
      sealed = std::move(*staged);
      must(tx->commit(), "commit");
    }
    json::Value body;
    body.set("room", kRoom);
    body.set("bytes", base64_encode(sealed.commit));
    EXPECT_EQ(*ok_of(*a_.client, "send", std::move(body)).find("seq")->if_unsigned(), place);
    auto tx = store::Transaction::begin(a_.store().connection());
    must(tx, "begin");
    must(rooms::apply_own_key_change(a_.store(), kRoom), "merge");
    must(tx->commit(), "commit");
    return sealed;
  };
  const rooms::SealedChange adds_b = change(take_key_package(a_, b_.identity), 1);
  json::Value welcome;
  welcome.set("to", b_.identity);
  welcome.set("room", kRoom);
  welcome.set("seq", 1);
  welcome.set("bytes", base64_encode(*adds_b.welcome));
  ok_of(*a_.client, "welcome", std::move(welcome));
  must(rooms::join_room_from_welcome(b_.store(), kRoom, kRoom, *adds_b.welcome, 2, adds_b.commit,
                                     [](std::string_view, BytesView, bool) { return true; }),
       "join");

  // B posts and reacts to its post; the room takes both, and B goes away
  // before reading them back.
  using records::MessageContent;
  ASSERT_TRUE(outbox::enqueue_post(b_.store(), kRoom, "b1", "hello", {}, now_of(b_)));
  ASSERT_TRUE(outbox::enqueue_message(
      b_.store(), kRoom, MessageContent{MessageContent::React{"x1", "b1", "+1"}}, now_of(b_) + 1));
  EXPECT_EQ(flush_outbox(b_, kRoom).taken, (std::vector<std::string>{"b1", "x1"}));
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox WHERE local_id = 'x1' AND accepted_seq = 3"), 1);

  // Meanwhile A changes the group and posts.
  change(take_key_package(a_, c.identity), 4);
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "a1", "meanwhile", {}, now_of(a_)));
  ASSERT_EQ(flush_outbox(a_, kRoom).taken.size(), 1u);
  std::this_thread::sleep_for(20ms);

  const Reading reading = read_room(b_, kRoom);
  ASSERT_TRUE(reading.away);
  EXPECT_TRUE(reading.changes.empty());
  EXPECT_EQ(reading.away->find("missedFrom")->if_unsigned(), std::optional<std::uint64_t>(2));
  EXPECT_EQ(reading.away->find("keptFrom")->if_unsigned(), std::optional<std::uint64_t>(6));
  // A's second change, which B never read.
  EXPECT_EQ(*reading.away->find("keptFromEpoch")->if_string(), "2");

  EXPECT_TRUE(settle_away(b_, kRoom, *reading.away, now_of(b_)).empty());
  EXPECT_EQ(store::room_gaps(b_.store(), kRoom), (std::vector<store::Gap>{{2, 6}}));
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox WHERE failed_reason IS NOT NULL"), 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM outbox WHERE local_id = 'x1' AND failed_reason = ?1",
                  {std::string(outbox::kTakenWhileAway)}),
            1);
  EXPECT_EQ(store::next_seq(b_.store(), kRoom), 6u);
  EXPECT_EQ(store::must_rejoin(b_.store(), kRoom), true);
  auto refused = outbox::apply_room_entries(b_.store(), kRoom, {},
                                            [](std::string_view, BytesView, bool) { return true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: this device must be added to room kitchen again before it reads on (it was away too "
            "long)");
}

}  // namespace
}  // namespace nolvane::e2e
