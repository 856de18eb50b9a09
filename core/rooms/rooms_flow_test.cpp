// A room between several stores in one process, read through the room log
// that stands in for the relay.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/profile.h"
#include "core/rooms/apply.h"
#include "core/rooms/groups.h"
#include "core/rooms/open.h"
#include "core/rooms/room_log_test_support.h"
#include "core/rooms/seal.h"
#include "core/store/account_key.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "proto/identity.h"

namespace nolvane::core::rooms {
namespace {

using namespace testing;

// Starts each test with A, B and C in the room and supplies `read_next`, the step that the base
// class calls once per transaction. A test places entries in `log_` through change, post or the
// two helpers below; read_one then lets every reading store catch up and returns what the stores
// other than the sender made of the entry. The read position lives in `Peer::next`, outside the
// store, so a rollback does not move it back.
class RoomsFlowTest : public RoomLogTest {
 protected:
  void SetUp() override {
    RoomLogTest::SetUp();
    // B's key package is the last-resort one it publishes, C's a single-use one.
    auto b_package = make_last_resort_key_package(b_->s());
    ASSERT_TRUE(b_package) << b_package.error().message();
    add_member(*a_, *b_, *b_package);
    // A's own group moves to the new epoch only when A reads its change back, so this read has to
    // come before A seals the next one. B joined from the Welcome with its position behind that
    // entry and reads nothing here.
    auto outcomes = read_all();
    EXPECT_EQ(outcomes[a_], (std::vector<Outcome>{Outcome{true, {}, {}}}));
    add_member(*a_, *c_, key_package_of(c_->s()));
    outcomes = read_all();
    // B's one entry is the change that added C. C starts after it, just as B started after its
    // own.
    ASSERT_EQ(outcomes[b_].size(), 1u);
    EXPECT_EQ(outcomes[b_][0].received, (Received{Received::KeyChange{{c_->identity}, {}, false}}))
        << outcomes[b_][0].refusal;
    // Sender, reader and joiner each reach the member list by a different path (merging, opening a
    // commit, joining from a Welcome), so all three are compared.
    for (Peer* p : {a_, b_, c_}) {
      EXPECT_EQ(*room_member_identities(p->s(), kRoom),
                (std::vector<std::string>{a_->identity, b_->identity, c_->identity}));
    }
  }

  // Places a message sealed without the check, as a careless or hostile
  // device could; its sender keeps nothing of it to read back.
  void post_unchecked(Peer& by, const records::MessageContent& content, bool room_change = false) {
    // Sealing moves the sender's ratchet on even though the readers will refuse the entry. Their
    // stored state then lags behind the sender's, which the later posts of the same sender have to
    // bridge.
    auto sealed = seal_room_message(by.s(), kRoom, to_bytes(*content.to_json()));
    ASSERT_TRUE(sealed) << sealed.error().message();
    log_.push_back(Entry{.sender = by.identity, .bytes = *sealed, .room_change = room_change});
  }

  // Nothing is sealed here, so the named sender's group does not move.
  void place_raw(Peer& by, Bytes bytes) {
    log_.push_back(Entry{.sender = by.identity, .bytes = std::move(bytes)});
  }

  // Every entry in turn from the position kept on the peer: its own
  // settled as the entry application settles them, the others' opened.
  std::optional<Step> read_next(Peer& peer) override {
    // nullopt tells `read` that this store has caught up; it then leaves its loop without
    // committing the transaction it began.
    if (peer.next >= static_cast<std::int64_t>(log_.size())) return std::nullopt;
    // The position moves on before the entry is opened, so a refused entry counts as read and is
    // not tried again.
    const std::int64_t place = peer.next++;
    const Entry& entry = log_[static_cast<std::size_t>(place)];
    store::Store& s = peer.s();
    Step step;
    Outcome& outcome = step.outcome;
    outcome.place = place;
    // The comparison is by whole identity and not by person: two devices of one person open each
    // other's entries. A device cannot decrypt its own MLS messages, so its own entries are
    // settled from what it kept when sealing.
    if (entry.sender == peer.identity) {
      outcome.own = true;
      if (entry.key_change && entry.not_taken) {
        // Drops the pending change, so the sender stays in the same epoch as the stores that
        // refused it.
        must(discard_own_key_change(s, kRoom), "discard own key change");
      } else if (entry.key_change) {
        must(apply_own_key_change(s, kRoom), "apply own key change");
      } else if (entry.content &&
                 !std::holds_alternative<records::MessageContent::Post>(entry.content->value) &&
                 !std::holds_alternative<records::MessageContent::Typing>(entry.content->value)) {
        // Only kinds other than Post and Typing get here. The sender's row of a post is already
        // there from sealing, while the effects of an edit, reaction or rename are applied when
        // the entry comes back.
        auto group = open_room_group_of(s, kRoom);
        must(group, "load own group");
        must(apply_room_message(s, kRoom, *entry.content, peer.identity,
                                proto::is_agent_identity(peer.identity), member_questions(*group), now_ms(),
                                true),
             "read back own message");
      }
    } else {
      // The returned flag can be ignored, because open_entry itself reports any failure that is
      // not a refusal.
      open_entry(peer, place, entry, entry.bytes, outcome);
    }
    // `stop` stays false, so a store reads to the end of the log even past refused entries.
    return step;
  }

  // One number to compare before and after a refused entry. The last count covers edited and
  // deleted messages, since an edit or a delete changes a row without adding one and would not
  // show in the other counts.
  std::int64_t rows(Peer& peer) {
    return count_rows(peer.s(),
                      "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM reactions) + "
                      "(SELECT count(*) FROM seen) + (SELECT count(*) FROM resumes) + "
                      "(SELECT count(*) FROM room_names) + (SELECT count(*) FROM agent_providers) + "
                      "(SELECT count(*) FROM profiles) + (SELECT count(*) FROM member_gen) + "
                      "(SELECT count(*) FROM messages WHERE first_text IS NOT NULL OR deleted = 1)");
  }
};

// Every kind of message, sealed on one side, opened and applied on every other.
TEST_F(RoomsFlowTest, MessagesTravelAndApplyOnEverySide) {
  // The agent belongs to A's person and therefore gets A's account key. It also joins `peers_`, so
  // the row checks at the end cover its store as well.
  Peer& agent = *add_peer("agent", a_->person() + "/agent.0123456789ab.desk", a_);
  add_member(*a_, agent, key_package_of(agent.s()));
  // The agent is passed as joiner because it came in by the Welcome and does not read the change
  // that added it.
  for (auto& [peer, outcome] : read_one(*a_, &agent)) {
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{agent.identity}, {}, false}}))
        << outcome.refusal;
  }

  // The profile record is signed with A's account key, so the readers' Profiles{1, 0} rests on a
  // real signature.
  auto account = store::parse_account_key(*account_key_pair(a_->s()));
  ASSERT_TRUE(account);
  const std::int64_t at = now_ms();
  const records::RecordIn record =
      records::sign_display_name_record(*account, a_->person(), kRoom, "Ann", at);

  // Hides the fixture's Step within this test. `expected` is not compared for posts, whose rows
  // leave it empty.
  struct Step {
    const char* name;
    Peer* by;
    records::MessageContent content;
    Received expected;
    bool room_change = false;
  };
  // The order matters: edits, reactions, seen marks and deletes name posts placed earlier, and p2
  // is edited before it is deleted, so the end state shows both steps in sequence.
  const std::vector<Step> steps = {
      {"post", a_, post_content("p1", "hello"), Received{}},
      {"another post", b_, post_content("p2", "hi from b"), Received{}},
      {"edit", b_, {records::MessageContent::Edit{"e1", "p2", "hi again", {}}}, {Received::Edited{"p2"}}},
      {"react",
       c_,
       {records::MessageContent::React{"x1", "p1", "👍"}},
       {Received::Reacted{"p1", c_->person(), "👍"}}},
      {"seen", c_, {records::MessageContent::Seen{"s1", "p1"}}, {Received::Seen{c_->person(), "p1"}}},
      {"resume", b_, {records::MessageContent::Resume{"u1"}}, {Received::Resumed{"u1"}}},
      {"profile", a_, {records::MessageContent::Profile{"f1", {record}}}, {Received::Profiles{1, 0}}},
      {"provider",
       a_,
       {records::MessageContent::Provider{"v1", agent.identity, "anthropic", "opus", false}},
       {Received::Provider{agent.identity, "anthropic", "opus", false}}},
      {"rename",
       a_,
       {records::MessageContent::Room{"n1", "Garden", {}, "plants"}},
       {Received::RoomNamed{"Garden"}},
       true},
      {"delete", b_, {records::MessageContent::Delete{"d1", "p2"}}, {Received::Deleted{"p2"}}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    // post returns nullopt when the message was placed and the refusal text otherwise.
    ASSERT_EQ(post(*step.by, step.content, step.room_change), std::nullopt);
    // The sender reads its own entry in this call too, although its outcome is left out. Without
    // that, its rows for edits, reactions and the rename would be missing in the final check.
    for (auto& [peer, outcome] : read_one(*step.by)) {
      SCOPED_TRACE(peer->identity);
      ASSERT_TRUE(outcome.received) << outcome.refusal;
      // A received post carries the whole stored message, so only the author and text are compared
      // instead of a complete expected value.
      if (const auto* message = std::get_if<records::MessageContent::Post>(&step.content.value)) {
        const auto* stored = std::get_if<Received::Message>(&outcome.received->value);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->message.author, step.by->identity);
        EXPECT_EQ(stored->message.text, message->text);
      } else {
        EXPECT_EQ(*outcome.received, step.expected);
      }
    }
  }

  // Every side, the senders' own included, holds the same rows.
  for (auto& peer : peers_) {
    SCOPED_TRACE(peer->identity);
    store::Store& s = peer->s();
    EXPECT_EQ(
        count_rows(s, "SELECT count(*) FROM messages WHERE id = 'p1' AND text = 'hello' AND deleted = 0"), 1);
    // A delete keeps the row and empties its text, so the count is 1 and not 0.
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM messages WHERE id = 'p2' AND text = '' AND deleted = 1"),
              1);
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM reactions WHERE message_id = 'p1' AND person = ?1",
                         {c_->person()}),
              1);
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM seen WHERE room = 'r1' AND message_id = 'p1'"), 1);
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM resumes WHERE room = 'r1' AND id = 'u1'"), 1);
    EXPECT_EQ(
        count_rows(s, "SELECT count(*) FROM profiles WHERE room = 'r1' AND person = ?1", {a_->person()}), 1);
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM agent_providers WHERE identity = ?1 AND model = 'opus'",
                         {agent.identity}),
              1);
    EXPECT_EQ(*room_name(s, kRoom), "Garden");
    // The group starts at epoch 0 and each of the three adds (B, C, the agent) moves it by one;
    // messages do not change the epoch.
    EXPECT_EQ(*room_group_epoch(s, kRoom), 3u);
  }
}

// A refused entry rolls back to its savepoint: no row, no ratchet step, and
// the sender's next entry still opens.
TEST_F(RoomsFlowTest, RefusedEntriesLeaveNoRowAndNoRatchetStep) {
  ASSERT_EQ(post(*a_, post_content("p1", "hello")), std::nullopt);
  // Everyone must be level with the log before the cases start, as read_one expects exactly one
  // new entry per store. The reads also give every store p1, which the edits below refer to.
  read_all();

  // C's own check refuses an edit of A's post before anything is placed.
  const records::MessageContent edit{records::MessageContent::Edit{"e1", "p1", "mine now", {}}};
  const std::string edit_refusal =
      fmt::format("{} may not edit p1, which is {}'s", c_->identity, a_->identity);
  // The message of a StoreError starts with "refused: ", while open_entry records only its detail.
  // That is why the same text serves below without the prefix.
  EXPECT_EQ(post(*c_, edit), "refused: " + edit_refusal);

  struct Case {
    const char* name;
    std::function<void()> place;
    Peer* by;
    std::string refusal;  // whole text, or its start when it ends with ": "
  };
  const std::vector<Case> cases = {
      {"an edit of another person's post", [&] { post_unchecked(*c_, edit); }, c_, edit_refusal},
      {"a rename from a plain member",
       [&] {
         // The room-change mark is set, so only B's lack of a role can cause the refusal.
         post_unchecked(*b_, records::MessageContent{records::MessageContent::Room{"n1", "Mine", {}, {}}},
                        true);
       },
       b_, "only the room's owner and admins rename it"},
      {"a rename without the room-change mark",
       [&] {
         // A is the owner and could rename the room, which leaves the missing mark as the only
         // reason to refuse.
         post_unchecked(*a_, records::MessageContent{records::MessageContent::Room{"n2", "Quiet", {}, {}}},
                        false);
       },
       a_, "a rename must come marked as a room change; this one did not"},
      {"a reaction to a post nobody has",
       [&] {
         post_unchecked(*b_, records::MessageContent{records::MessageContent::React{"x1", "nope", "👍"}});
       },
       b_, "no post nope in room r1 on this device"},
      {"bytes that are no MLS message", [&] { place_raw(*b_, to_bytes("nonsense")); }, b_,
       "not an MLS message: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<Peer*, std::int64_t> rows_before;
    std::map<Peer*, mls::GroupState> groups_before;
    for (auto& peer : peers_) {
      // Both snapshots are taken before the entry is placed. Sealing changes the sender's group,
      // but read_one leaves the sender out of the comparison.
      rows_before[peer.get()] = rows(*peer);
      groups_before.emplace(peer.get(), *open_room_group_of(peer->s(), kRoom));
    }
    c.place();
    for (auto& [peer, outcome] : read_one(*c.by)) {
      SCOPED_TRACE(peer->identity);
      EXPECT_FALSE(outcome.received);
      // A refusal ending in ": " goes on with the decoder's own cause, so only its start is fixed.
      if (c.refusal.ends_with(": ")) {
        EXPECT_TRUE(outcome.refusal.starts_with(c.refusal)) << outcome.refusal;
      } else {
        EXPECT_EQ(outcome.refusal, c.refusal);
      }
      EXPECT_EQ(rows(*peer), rows_before[peer]);
      // Comparing the whole group state also catches a ratchet that was moved by decrypting and
      // not rolled back, which no row count would show.
      EXPECT_EQ(*open_room_group_of(peer->s(), kRoom), groups_before.at(peer));
    }
  }

  // The next entries of the same senders open at the following generations.
  ASSERT_EQ(post(*c_, post_content("p3", "sorry")), std::nullopt);
  // C's refused edit used generation 0 of its ratchet, so p3 comes at 1, and B's two sealed
  // refusals put p4 at 2. The readers still hold the state from before those entries and must skip
  // ahead.
  for (auto& [peer, outcome] : read_one(*c_)) EXPECT_TRUE(outcome.received) << outcome.refusal;
  ASSERT_EQ(post(*b_, post_content("p4", "me too")), std::nullopt);
  for (auto& [peer, outcome] : read_one(*b_)) EXPECT_TRUE(outcome.received) << outcome.refusal;
  for (auto& peer : peers_) {
    // p1 must count as never edited here, although a sealed edit of it reached the other stores.
    EXPECT_EQ(count_rows(peer->s(),
                         "SELECT count(*) FROM messages WHERE id IN ('p1', 'p3', 'p4') AND deleted = 0 "
                         "AND first_text IS NULL"),
              3);
  }
}

// A new person comes in only through the owner or an admin; removals follow
// the membership rule; a change the others refuse is dropped by its sender.
TEST_F(RoomsFlowTest, KeyChangesFollowTheRoleAndRemovalRules) {
  // D has a store and can make key packages, but `reading` stays false, so read_all passes it by.
  Peer& d = *add_peer("d", person_id('d') + "/desk");
  const std::vector<std::string> members{a_->identity, b_->identity, c_->identity};

  struct Case {
    const char* name;
    Peer* by;
    // A function and not a value, so the key package is made in D's store only when its case runs.
    std::function<std::vector<Bytes>()> packages;
    std::vector<std::string> remove;
    std::string refusal;
  };
  const std::vector<Case> refused = {
      {"a plain member adds a new person",
       b_,
       [&] { return std::vector<Bytes>{key_package_of(d.s())}; },
       {},
       "only the room's owner or an admin may add a new person"},
      {"a plain member removes another person",
       c_,
       [] { return std::vector<Bytes>{}; },
       {b_->identity},
       fmt::format("{} may not remove {}; only the room's owner and admins remove others", c_->identity,
                   b_->identity)},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    // Sealing does not apply the role rules, so the change is made and the refusal comes from the
    // readers. `not_taken` makes the sender discard it when it reads its own entry.
    change(*c.by, c.packages(), c.remove, /*not_taken=*/true);
    std::map<Peer*, mls::GroupState> groups_before;
    for (auto& peer : peers_) {
      // Stores that do not read, such as D's, have no group for this room to load.
      if (peer->reading) groups_before.emplace(peer.get(), *open_room_group_of(peer->s(), kRoom));
    }
    for (auto& [peer, outcome] : read_one(*c.by)) {
      SCOPED_TRACE(peer->identity);
      EXPECT_FALSE(outcome.received);
      EXPECT_EQ(outcome.refusal, c.refusal);
      EXPECT_EQ(*open_room_group_of(peer->s(), kRoom), groups_before.at(peer));
    }
    // A change left pending would keep the sender apart from the others; B seals real changes
    // later in this test.
    EXPECT_FALSE(open_room_group_of(c.by->s(), kRoom)->pending);
    for (Peer* p : {a_, b_, c_}) EXPECT_EQ(*room_member_identities(p->s(), kRoom), members);
  }

  // The owner adds the same person; every member takes it.
  change(*a_, {key_package_of(d.s())}, {});
  for (auto& [peer, outcome] : read_one(*a_)) {
    SCOPED_TRACE(peer->identity);
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{d.identity}, {}, false}})) << outcome.refusal;
  }

  // Once the roles make B an admin, B may add a new person too.
  roles_.admins = {b_->person()};
  // The roles are written into each member's store by hand. D was added without joining from its
  // Welcome, so its store is left alone.
  for (Peer* p : {a_, b_, c_}) must(put_room_roles(p->s(), kRoom, roles_, 0, std::nullopt), "roles");
  Peer& e = *add_peer("e", person_id('e') + "/desk");
  change(*b_, {key_package_of(e.s())}, {});
  for (auto& [peer, outcome] : read_one(*b_)) {
    SCOPED_TRACE(peer->identity);
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{e.identity}, {}, false}})) << outcome.refusal;
  }

  // A member may take out a device of its own person; the owner anyone.
  Peer& b2 = *add_peer("b2", b_->person() + "/desk", b_);
  add_member(*b_, b2, key_package_of(b2.s()));
  for (auto& [peer, outcome] : read_one(*b_, &b2)) {
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{b2.identity}, {}, false}})) << outcome.refusal;
  }
  change(*b_, {}, {b2.identity});
  // Reading is switched off before the next read_one, because a removed device is no longer in the
  // group and would otherwise be read and compared like a remaining member.
  b2.reading = false;
  for (auto& [peer, outcome] : read_one(*b_)) {
    SCOPED_TRACE(peer->identity);
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{}, {b2.identity}, false}})) << outcome.refusal;
  }
  change(*a_, {}, {c_->identity});
  c_->reading = false;
  for (auto& [peer, outcome] : read_one(*a_)) {
    SCOPED_TRACE(peer->identity);
    EXPECT_EQ(outcome.received, (Received{Received::KeyChange{{}, {c_->identity}, false}}))
        << outcome.refusal;
  }
  // Removing C and b2 leaves their leaves empty and does not move the others, so D and E keep
  // their order after A and B.
  for (Peer* p : {a_, b_}) {
    EXPECT_EQ(*room_member_identities(p->s(), kRoom),
              (std::vector<std::string>{a_->identity, b_->identity, d.identity, e.identity}));
    // C's phone was its person's only device in the room, so no member_gen value is left for that
    // person.
    EXPECT_FALSE(*member_gen(p->s(), kRoom, c_->person()));
  }

  // The room goes on in the next epoch.
  ASSERT_EQ(post(*a_, post_content("p1", "without c")), std::nullopt);
  // Only B is left to check: A sent the post, C no longer reads and D and E never joined. If B had
  // read nothing, the lookup would give an empty Outcome and the check would fail.
  EXPECT_TRUE(read_one(*a_)[b_].received);
}

}  // namespace
}  // namespace nolvane::core::rooms
