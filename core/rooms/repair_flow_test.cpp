// A room repaired between several stores in one process, read through the
// room log that stands in for the relay the way the entry application reads
// (the repair secret kept before each key change, refusals noted
// unreadable, repair entries read and waited on).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/rooms/apply.h"
#include "core/rooms/groups.h"
#include "core/rooms/open.h"
#include "core/rooms/repairs.h"
#include "core/rooms/room_log_test_support.h"
#include "core/rooms/seal.h"
#include "core/store/db.h"
#include "core/store/repairs.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using namespace testing;

const SeenPairCheck kAllVouched = [](std::string_view, BytesView, bool) { return true; };

bool is_public_message(BytesView bytes) {
  auto message = mls::decode<mls::MlsMessage>(bytes, "MLSMessage");
  return message && message->wire_format() == mls::WireFormat::kPublicMessage;
}

class RepairFlowTest : public RoomLogTest {
 protected:
  // Reads from the store's read position and stops where the real entry
  // application stops: at a key change it cannot follow with no repair of
  // that place in the log yet, and at a repair entry it waits to join (the
  // position stays at that entry).
  std::optional<Step> read_next(Peer& peer) override {
    store::Store& s = peer.s();
    store::Connection& conn = s.connection();
    struct Position {
      std::int64_t next = 0;
      bool must_rejoin = false;
    };
    auto position =
        conn.query_one<Position>("SELECT next_seq, must_rejoin FROM room_sync WHERE room = ?1", {kRoom},
                                 [](const store::Row& r) -> expected<Position, StoreError> {
                                   Position out;
                                   NV_TRY(out.next, r.integer(0));
                                   NV_TRY(std::int64_t rejoin, r.integer(1));
                                   out.must_rejoin = rejoin != 0;
                                   return out;
                                 });
    if (!position) {
      ADD_FAILURE() << position.error().message();
      return std::nullopt;
    }
    const std::int64_t place = position->next;
    if (position->must_rejoin || place >= static_cast<std::int64_t>(log_.size())) return std::nullopt;
    const Entry& entry = log_[static_cast<std::size_t>(place)];
    auto copy = entry.copies.find(peer.identity);
    const Bytes& bytes = copy == entry.copies.end() ? entry.bytes : copy->second;
    std::int64_t read_to = place + 1;
    Step step;
    Outcome& outcome = step.outcome;
    outcome.place = place;
    if (entry.sender == peer.identity) {
      outcome.own = true;
      if (entry.repair_at) {
        // Read back before the sync pass finished it: completed here.
        auto pending = query_pending_repair(s, kRoom);
        must(pending, "pending repair");
        auto info = read_repair_group_info(bytes);
        must(info, "read the own repair entry");
        if (pending && *pending && info && (*pending)->at == *entry.repair_at &&
            (*pending)->group_id == info->group_id) {
          must(complete_own_repair(s, kRoom, place, *entry.repair_at, peer.identity), "complete own repair");
        }
      } else if (entry.key_change) {
        must(save_repair_secret(s, kRoom, place, peer.identity), "repair secret of an own change");
        must(apply_own_key_change(s, kRoom), "apply own key change");
      }
    } else if (entry.repair_at) {
      auto info = read_repair_group_info(bytes);
      must(info, "read the repair entry");
      if (info && std::ranges::find(info->members, peer.identity) != info->members.end()) {
        must(conn.execute("INSERT OR REPLACE INTO waiting_repairs (room, seq, at, group_id, epoch, "
                          "confirmation_tag, by_identity) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                          {kRoom, place, *entry.repair_at, info->group_id,
                           static_cast<std::int64_t>(info->epoch), info->confirmation_tag, entry.sender}),
             "record the waiting repair");
        outcome.waiting = true;
        read_to = place;
      } else {
        must(conn.execute("UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", {kRoom}), "must rejoin");
        outcome.left_out = true;
      }
      step.stop = true;
    } else {
      // Kept before the opening: a refused key change still leaves its secret.
      const bool key_change = is_public_message(bytes);
      if (key_change) must(save_repair_secret(s, kRoom, place, entry.sender), "repair secret");
      if (!open_entry(peer, place, entry, bytes, outcome)) {
        step.stop = true;
      } else if (!outcome.received) {
        std::int64_t unreadable_to = place + 1;
        std::string reason = outcome.refusal;
        if (key_change) {
          auto repair = std::find_if(log_.begin() + place + 1, log_.end(),
                                     [&](const Entry& e) { return e.repair_at == place; });
          if (repair == log_.end()) {
            outcome.stuck = true;
            unreadable_to = place;
            read_to = place;
            step.stop = true;
          } else {
            unreadable_to = read_to = repair - log_.begin();
            reason = fmt::format("passed over: the room was repaired at {}", read_to);
          }
        }
        for (std::int64_t p = place; p < unreadable_to; ++p) {
          must(conn.execute(
                   "INSERT OR REPLACE INTO unreadable (room, seq, reason, at) VALUES (?1, ?2, ?3, ?4)",
                   {kRoom, p, reason, now_ms()}),
               "note the entry unreadable");
        }
      }
    }
    must(conn.execute("UPDATE room_sync SET next_seq = ?2 WHERE room = ?1", {kRoom, read_to}),
         "read position");
    return step;
  }

  // Opens the entry at `place` on `peer` out of turn, inside a savepoint
  // that a refusal rolls back, and commits; the read position stays.
  // Gives the refusal, or "" when it opened.
  std::string open_out_of_turn(Peer& peer, std::int64_t place) {
    auto tx = store::Transaction::begin(peer.s().connection());
    EXPECT_TRUE(tx);
    const Entry& entry = log_[static_cast<std::size_t>(place)];
    Outcome outcome;
    open_entry(peer, place, entry, entry.bytes, outcome);
    must(tx->commit(), "commit");
    return outcome.refusal;
  }

  Bytes secret_at(Peer& peer, std::int64_t place) {
    auto secret = peer.s().connection().query_optional<Bytes>(
        "SELECT secret FROM repair_secrets WHERE room = ?1 AND seq = ?2", {kRoom, place},
        [](const store::Row& r) { return r.bytes(0); });
    EXPECT_TRUE(secret);
    return secret && *secret ? **secret : Bytes{};
  }

  Bytes welcome_for(const Peer& from, const Peer& to, std::int64_t place) {
    auto welcome = from.store->connection().query_optional<Bytes>(
        "SELECT bytes FROM welcomes WHERE room = ?1 AND seq = ?2 AND to_identity = ?3",
        {kRoom, place, to.identity}, [](const store::Row& r) { return r.bytes(0); });
    EXPECT_TRUE(welcome && *welcome) << to.identity;
    return welcome && *welcome ? **welcome : Bytes{};
  }

  // Places 0 to 3: A adds B and C, then its second device; B's copy of
  // that change arrives with its last byte flipped, so B keeps the secret
  // of place 2 but is stuck there and cannot open A's post at place 3.
  void lose_a_key_change_on_b() {
    // Places 0 and 1: A adds B, then C; A keeps the secret of place 1 when
    // its change comes back, B before opening it.
    add_member(*a_, *b_, key_package_of(b_->s()));
    read_one(*a_, b_);
    add_member(*a_, *c_, key_package_of(c_->s()));
    for (auto& [peer, outcome] : read_one(*a_, c_)) {
      EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{c_->identity}, {}, false}}))
          << outcome.refusal;
    }
    for (Peer* p : {a_, b_}) {
      auto info = repair_secret_info(p->s(), kRoom, 1);
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(*info, (store::RepairSecretInfo{{a_->identity, b_->identity}, a_->identity}));
    }
    EXPECT_EQ(secret_at(*a_, 1).size(), kRepairSecretSize);
    EXPECT_EQ(secret_at(*a_, 1), secret_at(*b_, 1));

    // Place 2: A adds its second device; B's copy arrives with its last byte
    // flipped. B keeps the secret of the place all the same, and stops there.
    a2_ = add_peer("a2", a_->person() + "/phone", a_);
    Peer& a2 = *a2_;
    add_member(*a_, a2, key_package_of(a2.s()));
    Bytes damaged = log_.back().bytes;
    damaged.back() ^= 1;
    log_.back().copies[b_->identity] = damaged;
    auto outcomes = read_one(*a_, &a2);
    EXPECT_EQ(outcomes[c_].received, (Received{Received::KeyChange{{a2.identity}, {}, false}}))
        << outcomes[c_].refusal;
    EXPECT_TRUE(outcomes[b_].stuck);
    EXPECT_TRUE(outcomes[b_].refusal.starts_with("does not check out: ")) << outcomes[b_].refusal;
    for (Peer* p : {a_, b_, c_}) {
      SCOPED_TRACE(p->identity);
      auto info = repair_secret_info(p->s(), kRoom, 2);
      ASSERT_TRUE(info) << info.error().message();
      EXPECT_EQ(info->members, (std::vector<std::string>{a_->identity, b_->identity, c_->identity}));
      EXPECT_EQ(secret_at(*p, 2), secret_at(*a_, 2));
    }
    EXPECT_NE(secret_at(*a_, 2), secret_at(*a_, 1));
    EXPECT_FALSE(repair_secret_info(a2.s(), kRoom, 2));
    EXPECT_EQ(*room_group_epoch(a_->s(), kRoom), 3u);
    EXPECT_EQ(*room_group_epoch(b_->s(), kRoom), 2u);

    // Place 3: A's next post opens for C and A's other device, not for B,
    // and opening it there leaves nothing behind.
    ASSERT_EQ(post(*a_, post_content("p-lost", "can you read this?")), std::nullopt);
    outcomes = read_one(*a_);
    EXPECT_TRUE(outcomes[c_].received) << outcomes[c_].refusal;
    EXPECT_TRUE(outcomes[&a2].received) << outcomes[&a2].refusal;
    EXPECT_TRUE(outcomes[b_].stuck);
    EXPECT_EQ(outcomes[b_].place, 2);
    const mls::GroupState b_group = *open_room_group_of(b_->s(), kRoom);
    const std::int64_t b_messages = count_rows(b_->s(), "SELECT count(*) FROM messages");
    EXPECT_TRUE(open_out_of_turn(*b_, 3).starts_with("does not check out: "));
    EXPECT_EQ(count_rows(b_->s(), "SELECT count(*) FROM messages"), b_messages);
    EXPECT_EQ(count_rows(b_->s(), "SELECT count(*) FROM messages WHERE id = 'p-lost'"), 0);
    EXPECT_EQ(*open_room_group_of(b_->s(), kRoom), b_group);
  }

  Peer* a2_ = nullptr;
};

// B cannot follow A's key change that adds A's second device (its copy
// arrives damaged) and is stuck there; A repairs the room from that place,
// whose secret every device in the room before it kept, and B and C follow
// into the repaired group. A's second device, added by that very change,
// is asked in too but cannot join without the secret.
TEST_F(RepairFlowTest, DeviceStuckAtAKeyChangeComesBackThroughARepair) {
  lose_a_key_change_on_b();
  if (HasFatalFailure()) return;
  Peer& a2 = *a2_;

  // Only a device that was in the room before place 2 may repair from it.
  auto not_a2 = rooms::start_repair(a2.s(), kRoom, 2, {key_package_of(b_->s())});
  ASSERT_FALSE(not_a2);
  EXPECT_EQ(not_a2.error().message(),
            "store: no repair secret for r1 at place 2: this device was not in the room just before that key "
            "change");

  // Place 4: A's repair from place 2 with every other device.
  auto started = rooms::start_repair(
      a_->s(), kRoom, 2, {key_package_of(b_->s()), key_package_of(c_->s()), key_package_of(a2.s())});
  ASSERT_TRUE(started) << started.error().message();
  log_.push_back(Entry{.sender = a_->identity, .bytes = started->group_info, .repair_at = 2});
  constexpr std::int64_t kRepairPlace = 4;
  ASSERT_EQ(static_cast<std::int64_t>(log_.size()), kRepairPlace + 1);
  must(rooms::finish_repair(a_->s(), kRoom, kRepairPlace, 2, a_->identity), "finish the repair");
  EXPECT_EQ(*query_room_group_id(a_->s(), kRoom), started->group_id);
  // A had read up to the repair entry: nothing of its own is passed over.
  EXPECT_EQ(count_rows(a_->s(), "SELECT count(*) FROM unreadable WHERE room = ?1", {kRoom}), 0);

  auto reads = read_all();
  EXPECT_TRUE(reads[a_].empty());
  // B passes over the change it could not follow and A's post, and waits.
  ASSERT_EQ(reads[b_].size(), 2u);
  EXPECT_EQ(reads[b_][0].place, 2);
  EXPECT_FALSE(reads[b_][0].stuck);
  EXPECT_EQ(reads[b_][1].place, kRepairPlace);
  EXPECT_TRUE(reads[b_][1].waiting);
  EXPECT_EQ(count_rows(b_->s(),
                       "SELECT count(*) FROM unreadable WHERE room = ?1 AND seq IN (2, 3) AND reason = "
                       "'passed over: the room was repaired at 4'",
                       {kRoom}),
            2);
  for (Peer* p : {c_, &a2}) {
    ASSERT_EQ(reads[p].size(), 1u) << p->identity;
    EXPECT_TRUE(reads[p][0].waiting) << p->identity;
  }
  for (Peer* p : {b_, c_, &a2}) {
    EXPECT_EQ(*waiting_repair(p->s(), kRoom), (store::WaitingRepairPlaces{kRepairPlace, 2})) << p->identity;
  }

  // The device added at place 2 cannot join: it never held that secret.
  auto refused =
      rooms::join_waiting_repair(a2.s(), kRoom, welcome_for(*a_, a2, kRepairPlace + 1), kAllVouched);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: no repair secret for r1 at place 2: this device cannot join the repaired room");
  EXPECT_EQ(*waiting_repair(a2.s(), kRoom), (store::WaitingRepairPlaces{kRepairPlace, 2}));
  EXPECT_EQ(*query_room_group_id(a2.s(), kRoom), to_bytes(kRoom));

  for (Peer* p : {b_, c_}) {
    SCOPED_TRACE(p->identity);
    auto joined =
        rooms::join_waiting_repair(p->s(), kRoom, welcome_for(*a_, *p, kRepairPlace + 1), kAllVouched);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_FALSE(*waiting_repair(p->s(), kRoom));
    EXPECT_EQ(*query_room_group_id(p->s(), kRoom), started->group_id);
    EXPECT_EQ(*room_member_identities(p->s(), kRoom), *room_member_identities(a_->s(), kRoom));
  }
  // Everyone the repair recorded is still a member of the new group: none left out.
  for (Peer* p : {a_, b_, c_}) {
    SCOPED_TRACE(p->identity);
    auto repairs = room_repairs(p->s(), kRoom);
    ASSERT_TRUE(repairs) << repairs.error().message();
    ASSERT_EQ(repairs->size(), 1u);
    const auto& repair = repairs->front();
    EXPECT_EQ(repair,
              (store::RepairRecord{std::string(kRoom), kRepairPlace, 2, {}, a_->identity, repair.at_ms}));
  }

  // Places 5 and 6: the repaired room carries posts both ways. A's second
  // device still waits at the repair entry and reads none of them.
  ASSERT_EQ(post(*a_, post_content("p-back", "welcome back")), std::nullopt);
  auto outcomes = read_one(*a_);
  for (Peer* p : {b_, c_}) {
    ASSERT_TRUE(outcomes[p].received) << outcomes[p].refusal;
    const auto* got = std::get_if<Received::Message>(&outcomes[p].received->value);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message.author, a_->identity);
    EXPECT_EQ(got->message.text, "welcome back");
  }
  EXPECT_TRUE(outcomes[&a2].waiting);
  EXPECT_EQ(outcomes[&a2].place, kRepairPlace);

  ASSERT_EQ(post(*b_, post_content("p-thanks", "thanks")), std::nullopt);
  outcomes = read_one(*b_);
  for (Peer* p : {a_, c_}) {
    ASSERT_TRUE(outcomes[p].received) << outcomes[p].refusal;
    const auto* got = std::get_if<Received::Message>(&outcomes[p].received->value);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->message.author, b_->identity);
    EXPECT_EQ(got->message.text, "thanks");
  }
  for (Peer* p : {a_, b_, c_}) {
    EXPECT_EQ(count_rows(p->s(), "SELECT count(*) FROM messages WHERE id IN ('p-back', 'p-thanks')"), 2)
        << p->identity;
  }
  EXPECT_EQ(count_rows(a2.s(), "SELECT count(*) FROM messages WHERE id IN ('p-back', 'p-thanks')"), 0);

  // Place 7: the repaired room takes key changes too; A takes out the
  // device that could not join, and the others keep the new group's secret.
  ASSERT_FALSE(change(*a_, {}, {a2.identity}).commit.empty());
  a2.reading = false;
  outcomes = read_one(*a_);
  for (Peer* p : {b_, c_}) {
    EXPECT_EQ(outcomes[p].received, (Received{Received::KeyChange{{}, {a2.identity}, false}}))
        << outcomes[p].refusal;
  }
  for (Peer* p : {a_, b_, c_}) {
    SCOPED_TRACE(p->identity);
    EXPECT_EQ(*room_member_identities(p->s(), kRoom),
              (std::vector<std::string>{a_->identity, b_->identity, c_->identity}));
    auto info = repair_secret_info(p->s(), kRoom, 7);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->members,
              (std::vector<std::string>{a_->identity, b_->identity, c_->identity, a2.identity}));
    EXPECT_EQ(secret_at(*p, 7), secret_at(*a_, 7));
  }
}

// A's own repair entry comes back before the sync pass finishes it, so the
// reading completes it. The repair takes only B: C and A's second device
// are left out and must be added again; both sides record as left out the
// members saved with the repair secret that the repaired group lacks. C, added again, reads the repaired
// room.
TEST_F(RepairFlowTest, RepairReadBackFirstLeavesDevicesOut) {
  lose_a_key_change_on_b();
  if (HasFatalFailure()) return;
  Peer& a2 = *a2_;

  auto started = rooms::start_repair(a_->s(), kRoom, 2, {key_package_of(b_->s())});
  ASSERT_TRUE(started) << started.error().message();
  log_.push_back(Entry{.sender = a_->identity, .bytes = started->group_info, .repair_at = 2});
  constexpr std::int64_t kRepairPlace = 4;
  auto reads = read_all();
  ASSERT_EQ(reads[a_].size(), 1u);
  EXPECT_TRUE(reads[a_][0].own);
  EXPECT_EQ(*query_room_group_id(a_->s(), kRoom), started->group_id);
  EXPECT_FALSE(*query_pending_repair(a_->s(), kRoom));
  EXPECT_EQ(
      count_rows(a_->s(), "SELECT count(*) FROM welcomes WHERE room = ?1 AND seq = 5 AND to_identity = ?2",
                 {kRoom, b_->identity}),
      1);
  // The sync pass comes second and finds nothing left to finish.
  auto late = rooms::finish_repair(a_->s(), kRoom, kRepairPlace, 2, a_->identity);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "store: no repair of r1 is started");
  EXPECT_EQ(*query_room_group_id(a_->s(), kRoom), started->group_id);

  for (Peer* p : {c_, &a2}) {
    SCOPED_TRACE(p->identity);
    ASSERT_EQ(reads[p].size(), 1u);
    EXPECT_TRUE(reads[p][0].left_out);
    EXPECT_FALSE(*waiting_repair(p->s(), kRoom));
    EXPECT_EQ(count_rows(p->s(), "SELECT must_rejoin FROM room_sync WHERE room = ?1", {kRoom}), 1);
    EXPECT_TRUE(read(*p).empty());
    p->reading = false;
  }
  ASSERT_EQ(reads[b_].size(), 2u);
  EXPECT_TRUE(reads[b_][1].waiting);
  auto joined =
      rooms::join_waiting_repair(b_->s(), kRoom, welcome_for(*a_, *b_, kRepairPlace + 1), kAllVouched);
  ASSERT_TRUE(joined) << joined.error().message();

  // A merged the change that brought its second device in and B never saw
  // it; both name the members saved with the secret of place 2, so the
  // lists agree.
  for (Peer* p : {a_, b_}) {
    SCOPED_TRACE(p->identity);
    auto repairs = room_repairs(p->s(), kRoom);
    ASSERT_TRUE(repairs) << repairs.error().message();
    ASSERT_EQ(repairs->size(), 1u);
    EXPECT_EQ(repairs->front().left_out, std::vector<std::string>{c_->identity});
    EXPECT_EQ(repairs->front().by_identity, a_->identity);
    EXPECT_EQ(*room_member_identities(p->s(), kRoom), (std::vector<std::string>{a_->identity, b_->identity}));
  }

  ASSERT_EQ(post(*a_, post_content("p-back", "just us")), std::nullopt);
  auto outcomes = read_one(*a_);
  EXPECT_TRUE(outcomes[b_].received) << outcomes[b_].refusal;
  // A device left out could not open it anyway.
  EXPECT_TRUE(open_out_of_turn(*c_, 5).starts_with("does not check out: "));
  ASSERT_EQ(post(*b_, post_content("p-thanks", "thanks")), std::nullopt);
  outcomes = read_one(*b_);
  EXPECT_TRUE(outcomes[a_].received) << outcomes[a_].refusal;

  // Place 7: A adds C to the repaired group again; C joins from the Welcome
  // and reads on from there.
  add_member(*a_, *c_, key_package_of(c_->s()));
  for (auto& [peer, outcome] : read_one(*a_, c_)) {
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{c_->identity}, {}, false}}))
        << outcome.refusal;
  }
  EXPECT_EQ(count_rows(c_->s(), "SELECT must_rejoin FROM room_sync WHERE room = ?1", {kRoom}), 0);
  EXPECT_EQ(*query_room_group_id(c_->s(), kRoom), started->group_id);
  // No one keeps the old group's secrets any more.
  for (Peer* p : {a_, b_, c_}) {
    auto old = p->s().mls().load_group(to_bytes(kRoom));
    ASSERT_TRUE(old);
    EXPECT_FALSE(old->has_value()) << p->identity;
  }
  ASSERT_EQ(post(*b_, post_content("p-again", "hello again")), std::nullopt);
  outcomes = read_one(*b_);
  EXPECT_TRUE(outcomes[c_].received) << outcomes[c_].refusal;
  EXPECT_TRUE(outcomes[a_].received) << outcomes[a_].refusal;
}

}  // namespace
}  // namespace nolvane::core::rooms
