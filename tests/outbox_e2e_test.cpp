// The outbox against a real nolvane-relay: posts, answers that say the room
// moved on, the agents' posting limit, and failed posts sent again.
//
// Reading a room here is a small stand-in for the entry application: an own
// entry is recognised by its accepted place or identical bytes and settled,
// any other message or key change is opened. It covers only what these
// tests need.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/outbox/outbox.h"
#include "core/rooms/groups.h"
#include "core/rooms/open.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/helpers.h"
#include "core/store/outbox.h"
#include "core/store/queries.h"
#include "core/store/roles.h"
#include "core/store/test_support.h"
#include "core/store/welcomes.h"
#include "tests/relay_driver.h"

namespace nolvane::e2e {
namespace {

using namespace core;
using namespace std::chrono_literals;
using outbox::OutboxSettlement;

constexpr std::string_view kRoom = "kitchen";

void must(const auto& done, std::string_view what) {
  if (!done) throw std::runtime_error(std::string(what) + ": " + done.error().message());
}

std::int64_t count(Member& m, std::string_view sql, store::Params params = {}) {
  return store::testing::count(m.store().connection(), sql, params);
}

std::int64_t now_of(Member& m) { return *store::now_ms(m.store()); }

struct OwnRow {
  std::string local_id;
  bool is_change = false;
  std::optional<Bytes> content;
  std::optional<Bytes> welcome;
  std::optional<std::string> added;
};

// One entry read by `m`, in one transaction with the position's move.
void apply_entry(Member& m, const net::RoomEntry& entry) {
  Store& s = m.store();
  store::Connection& conn = s.connection();
  auto tx = store::Transaction::begin(conn);
  must(tx, "begin");
  const auto seq = static_cast<std::int64_t>(entry.seq);
  if (!entry.is_role_entry()) {
    auto own = conn.query_optional<OwnRow>(
        "SELECT local_id, kind, content, welcome, added FROM outbox WHERE room = ?1 AND (accepted_seq = ?2 "
        "OR "
        "(accepted_seq IS NULL AND failed_reason IS NULL AND bytes = ?3))",
        {kRoom, seq, entry.bytes}, [](const store::Row& r) -> expected<OwnRow, store::StoreError> {
          OwnRow o;
          NV_TRY(o.local_id, r.text(0));
          NV_TRY(std::string kind, r.text(1));
          o.is_change = kind == "change";
          NV_TRY(o.content, r.opt_bytes(2));
          NV_TRY(o.welcome, r.opt_bytes(3));
          NV_TRY(o.added, r.opt_text(4));
          return o;
        });
    must(own, "own row");
    if (*own) {
      const OwnRow& row = **own;
      if (row.is_change) {
        must(rooms::apply_own_key_change(s, kRoom), "merge own change");
        must(store::insert_welcomes(s, kRoom, seq, row.welcome, row.added), "queue Welcomes");
      } else {
        must(conn.execute("UPDATE messages SET delivery = 'sent' WHERE id = ?1", {row.local_id}), "sent");
      }
      must(conn.execute("DELETE FROM outbox WHERE local_id = ?1", {row.local_id}), "settle");
      must(conn.execute("INSERT OR IGNORE INTO own_entries (room, seq) VALUES (?1, ?2)", {kRoom, seq}),
           "own");
    } else if (count(m, "SELECT count(*) FROM own_entries WHERE room = ?1 AND seq = ?2", {kRoom, seq}) == 0) {
      auto step = store::Savepoint::begin(conn, "receive_entry");
      must(step, "savepoint");
      const std::string id = std::string(kRoom) + ":" + std::to_string(seq);
      rooms::EntryToOpen open{kRoom,    id,          std::nullopt, entry.from, entry.bytes, entry.from_agent,
                              entry.at, entry.change};
      auto got = rooms::open_room_message(s, open, [](const rooms::Newcomer&) { return true; });
      if (!got && got.error().kind() != store::StoreError::Kind::Refused) must(got, "open");
      if (got) {
        must(step->commit(), "release");
      } else {
        // None of these tests sends an entry its room refuses.
        ADD_FAILURE() << m.identity << " refused the entry at " << seq << ": " << got.error().message();
        must(step->rollback(), "roll back");
      }
    }
  }
  must(conn.execute("UPDATE room_sync SET next_seq = ?2 WHERE room = ?1", {kRoom, seq + 1}), "position");
  must(tx->commit(), "commit");
}

void read_room(Member& m) {
  for (;;) {
    const std::int64_t next = *store::query_room_next_seq(m.store().connection(), kRoom);
    Page page = read_page(m, kRoom, next);
    ASSERT_FALSE(page.away) << "away";
    for (const auto& entry : page.entries) {
      if (static_cast<std::int64_t>(entry.seq) >= next) apply_entry(m, entry);
    }
    if (!page.more) return;
  }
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
    auto sent = send_pending(by, kRoom, now_of(by));
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));
    read_room(by);
    EXPECT_EQ(count(by, "SELECT count(*) FROM welcomes"), 1);
    EXPECT_EQ(send_welcomes(by), 1);
    EXPECT_EQ(count(by, "SELECT count(*) FROM welcomes"), 0);
    join_from_welcome(joiner, wait_for_welcome(joiner, kRoom), roles_, a_);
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
  auto sent = send_pending(a_, kRoom, now_of(a_));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));
  EXPECT_EQ(store::message_delivery(a_.store(), "p1").value(), std::optional(store::Delivery::Sent));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
  // The opening role record is place 0 and the change place 1.
  EXPECT_EQ(count(a_, "SELECT count(*) FROM own_entries WHERE room = 'kitchen' AND seq = 2"), 1);

  read_room(b_);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages WHERE id = 'p1' AND author = ?1 AND text = 'hello'",
                  {a_.identity}),
            1);
}

// The connection breaks after a send: the row still waits, and the entry
// the room placed carries exactly the bytes it holds, so reading settles it.
TEST_F(OutboxLive, ADroppedAnswerLeavesTheRowToBeRecognisedByItsBytes) {
  start();
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "p1", "hello", {}, now_of(a_)));
  auto sent = send_pending(a_, kRoom, now_of(a_), {"p1"});
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].settled);
  EXPECT_EQ(outbox::pending_outbox(a_.store(), kRoom)->size(), 1u);

  Page page = read_page(a_, kRoom, 1);
  ASSERT_EQ(page.entries.size(), 1u);
  EXPECT_EQ(page.entries[0].bytes, sent[0].bytes);
  read_room(a_);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox"), 0);
  EXPECT_EQ(store::message_delivery(a_.store(), "p1").value(), std::optional(store::Delivery::Sent));
}

// B adds C while A holds a message and a key change sealed in the old
// epoch: the message meets Behind and writes nothing, and goes out once
// resealed; the change is dropped and makes room for the next.
TEST_F(OutboxLive, AnAnswerThatTheRoomMovedOnSettlesMessagesAndChangesApart) {
  start();
  Member c = new_person_device(server_, dir_.path(), "c", "cat@example.org", "cat.042", "phone-a7b8c9");
  publish_key_packages(b_, 1);
  publish_key_packages(c, 2);
  add(a_, b_, "add-b");
  read_room(b_);
  // As a role record naming B admin after B joined would leave A's roles.
  must(store::put_room_roles(a_.store(), kRoom, roles_, 0, std::nullopt), "B's role");

  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "late", "sealed before", {}, now_of(a_)));
  ASSERT_TRUE(outbox::enqueue_change(a_.store(), kRoom, "a-add-c", {take_key_package(a_, c.identity)}, {},
                                     now_of(a_) + 1));
  add(b_, c, "b-add-c");

  const mls::GroupState before = *rooms::open_room_group_of(a_.store(), kRoom);
  const Bytes late_bytes = outbox::pending_outbox(a_.store(), kRoom)->front().bytes;
  auto sent = send_pending(a_, kRoom, now_of(a_));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Behind{}));
  EXPECT_EQ(sent[1].settled, OutboxSettlement(outbox::settlement::ChangeDropped{}));
  auto waiting = outbox::pending_outbox(a_.store(), kRoom);
  ASSERT_EQ(waiting->size(), 1u);
  EXPECT_EQ(waiting->front().bytes, late_bytes);
  EXPECT_EQ(store::message_delivery(a_.store(), "late").value(), std::optional(store::Delivery::Waiting));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox WHERE kind = 'change'"), 0);
  const mls::GroupState after = *rooms::open_room_group_of(a_.store(), kRoom);
  EXPECT_FALSE(after.pending);
  EXPECT_EQ(after.epoch(), before.epoch());

  read_room(a_);
  ASSERT_TRUE(outbox::reseal_outbox_message(a_.store(), kRoom, "late"));
  sent = send_pending(a_, kRoom, now_of(a_));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));
  read_room(c);
  EXPECT_EQ(count(c, "SELECT count(*) FROM messages WHERE id = 'late' AND text = 'sealed before'"), 1);

  auto next = outbox::enqueue_change(a_.store(), kRoom, "a-next", {}, {c.identity}, now_of(a_));
  EXPECT_TRUE(next) << next.error().message();
}

// The agent's second post within the (shortened) posting window is held; it
// stays listed and goes out once the time has passed.
TEST_F(OutboxLive, AnAgentPastThePostingLimitIsHeldAndGoesOutLater) {
  start({"--posting-window-ms", "1500"});
  Member agent = new_agent(server_, dir_.path(), "g", a_, "0123456789ab", "desk-a1b2c3");
  publish_key_packages(agent, 1);
  add(a_, agent, "add-agent");

  ASSERT_TRUE(outbox::enqueue_post(agent.store(), kRoom, "g1", "first", {}, now_of(agent)));
  ASSERT_TRUE(outbox::enqueue_post(agent.store(), kRoom, "g2", "second", {}, now_of(agent) + 1));
  const std::int64_t before = now_of(agent);
  auto sent = send_pending(agent, kRoom, before);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));
  const auto* held = std::get_if<outbox::settlement::HeldUntil>(&*sent[1].settled);
  ASSERT_NE(held, nullptr);
  EXPECT_GT(held->at, before);
  EXPECT_LE(held->at, now_of(agent) + 1500);
  auto listed = outbox::pending_outbox(agent.store(), kRoom);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().waiting_until, std::optional(held->at));
  EXPECT_TRUE(send_pending(agent, kRoom, held->at - 1).empty());

  std::this_thread::sleep_for(std::chrono::milliseconds(held->at - now_of(agent) + 50));
  sent = send_pending(agent, kRoom, now_of(agent));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));
  EXPECT_EQ(count(agent, "SELECT count(*) FROM outbox"), 0);
}

// Two posts fail after waiting 30 days for an answer. One is sent again and
// B holds it once; the other is removed and leaves no row behind.
TEST_F(OutboxLive, AFailedPostIsSentAgainOnceAndARemovedOneLeavesNothing) {
  start();
  publish_key_packages(b_, 1);
  add(a_, b_, "add-b");
  read_room(b_);
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "f1", "again", {}, now_of(a_)));
  ASSERT_TRUE(outbox::enqueue_post(a_.store(), kRoom, "f2", "gone", {}, now_of(a_)));
  must(a_.store().connection().execute("UPDATE outbox SET created_at = created_at - ?1", {kAnswerWaitMs + 1}),
       "age");
  auto failed = send_pending(a_, kRoom, now_of(a_));
  ASSERT_EQ(failed.size(), 2u);
  for (const auto& row : failed) {
    EXPECT_EQ(row.settled, OutboxSettlement(outbox::settlement::Rejected{std::string(kWaitedTooLong)}));
  }
  EXPECT_EQ(store::message_delivery(a_.store(), "f1").value(), std::optional(store::Delivery::Failed));
  // Nothing was sent: B reads no post.
  read_room(b_);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages"), 0);

  ASSERT_TRUE(outbox::requeue_failed_post(a_.store(), kRoom, "f1", now_of(a_)));
  ASSERT_TRUE(store::remove_failed_post(a_.store(), kRoom, "f2"));
  EXPECT_EQ(count(a_, "SELECT count(*) FROM outbox WHERE local_id = 'f2'"), 0);
  EXPECT_EQ(count(a_, "SELECT count(*) FROM messages WHERE id = 'f2'"), 0);
  auto sent = send_pending(a_, kRoom, now_of(a_));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].local_id, "f1");
  EXPECT_EQ(sent[0].settled, OutboxSettlement(outbox::settlement::Settled{}));

  read_room(b_);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages WHERE id = 'f1' AND text = 'again'"), 1);
  EXPECT_EQ(count(b_, "SELECT count(*) FROM messages"), 1);
}

}  // namespace
}  // namespace nolvane::e2e
