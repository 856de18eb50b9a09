// Applying pages of room entries between real stores: A owns the room and
// has added B; pages are made from the in-process room log.
#include "core/outbox/apply_entries.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/outbox/outbox.h"
#include "core/outbox/test_pages.h"
#include "core/rooms/groups.h"
#include "core/rooms/repairs.h"
#include "core/store/db.h"
#include "core/store/messages.h"
#include "core/store/repairs.h"
#include "core/store/sync_position.h"

namespace nolvane::core::outbox {
namespace {

using rooms::testing::count_rows;
using rooms::testing::Peer;
using rooms::testing::post_content;
using testing::EntryPageTest;

// One page read by both sides covers the three ways to know an own entry: by its bytes, by the
// place the relay gave, and by a place already listed.
TEST_F(EntryPageTest, OwnEntriesAreRecognisedAndNeverOpened) {
  ASSERT_FALSE(post(*a_, post_content("p1", "hello")));  // place 1: answer lost, known by its bytes
  ASSERT_FALSE(post(*b_, post_content("p2", "hi")));     // place 2
  ASSERT_FALSE(post(*a_, post_content("p3", "again")));  // place 3: already settled, a listed place
  // Without an accepted place, the bytes are the only thing that can match this row.
  outbox_row(*a_, "p1", "message", log_[1].bytes, std::nullopt, {}, {},
             content_bytes(post_content("p1", "hello")));
  // Set back to waiting, so that the sent mark checked below can only come from reading the page.
  exec(*a_, "UPDATE messages SET delivery = 'waiting' WHERE id = 'p1'");
  // p3 gets no outbox row: the listed place is all that identifies it.
  ASSERT_TRUE(store::add_own_entry(a_->s(), kRoom, 3));
  outbox_row(*b_, "p2", "message", log_[2].bytes, 2, {}, {}, content_bytes(post_content("p2", "hi")));

  // The end of the range is not included: page(1, 4) holds places 1, 2 and 3.
  auto on_a = apply(*a_, page(1, 4));
  ASSERT_TRUE(on_a) << on_a.error().message();
  ASSERT_EQ(on_a->size(), 3u);
  EXPECT_EQ((*on_a)[0], RoomChange(change::OwnEntry{1}));
  // B's post is the one entry that A opens; the two around it are its own.
  EXPECT_EQ(new_post_id((*on_a)[1]), "p2");
  EXPECT_EQ((*on_a)[2], RoomChange(change::OwnEntry{3}));
  EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM outbox"), 0);
  EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM messages WHERE id = 'p1' AND delivery = 'sent'"), 1);
  EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM own_entries WHERE room = 'r1'"), 3);  // 0, 1, 3
  EXPECT_EQ(store::next_seq(a_->s(), kRoom), 4u);

  // The same three entries seen from B: the own one is now in the middle, and both of A's posts
  // are opened.
  auto on_b = apply(*b_, page(1, 4));
  ASSERT_TRUE(on_b) << on_b.error().message();
  ASSERT_EQ(on_b->size(), 3u);
  EXPECT_EQ(new_post_id((*on_b)[0]), "p1");
  EXPECT_EQ((*on_b)[1], RoomChange(change::OwnEntry{2}));  // by the place the relay gave it
  EXPECT_EQ(new_post_id((*on_b)[2]), "p3");
  EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM outbox"), 0);
}

// One row per kind of own content, all against the same store, each at the next place. Every row
// is to end as an own entry with the position moved on, the refused one included.
TEST_F(EntryPageTest, OwnMessagesTakeEffectAtTheirPlace) {
  const records::MessageContent rename{records::MessageContent::Room{"m1", "the new name", {}, {}}};
  const records::MessageContent typing{records::MessageContent::Typing{"m2"}};
  // Names a post that does not exist in the room, which is what makes the sender rules refuse it.
  const records::MessageContent deletion{records::MessageContent::Delete{"m3", "nope"}};
  struct Row {
    const char* name;
    std::optional<records::MessageContent> content;  // none: a row from before contents were kept
    std::optional<std::string> failed;               // the reason the row is kept with
    const char* effect;                              // a count query that must give 1 afterwards
  };
  const Row rows[] = {
      {"a post without content is marked sent", std::nullopt, std::nullopt,
       "SELECT COUNT(*) FROM messages WHERE id = 'own' AND delivery = 'sent'"},
      {"a typing mark changes nothing", typing, std::nullopt,
       "SELECT COUNT(*) = 0 FROM messages WHERE id = 'm2'"},
      {"a rename takes effect with the change mark", rename, std::nullopt,
       "SELECT COUNT(*) FROM room_names WHERE room = 'r1' AND name = 'the new name'"},
      // Bad row: the sender rules refuse it, and the room reads on.
      {"a refused deletion is kept as failed", deletion, "no post nope in room r1 on this device",
       "SELECT COUNT(*) FROM outbox WHERE failed_at IS NOT NULL"},
  };
  // Place 0 was read when the room was set up, so the first row is read at 1.
  std::uint64_t place = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptied for each row, so that the number of rows kept below is this row's own.
    exec(*a_, "DELETE FROM outbox");
    // A post is only updated when its place is read, so its message row has to be there
    // beforehand, still waiting.
    if (!row.content) {
      exec(*a_,
           "INSERT INTO messages (id, room, author, author_kind, sent_at, text, delivery) VALUES ('own', "
           "'r1', ?1, 'person', 1, 'x', 'waiting')",
           {a_->identity});
    }
    // Never opened: any bytes will do once the outbox knows them.
    const Bytes bytes{0x01, static_cast<std::uint8_t>(place)};
    // The outbox id is the content's own id, or "own" for the row without content. With no
    // accepted place the entry is recognised by its bytes.
    outbox_row(*a_, row.content ? row.content->id() : "own", "message", bytes, std::nullopt, {}, {},
               row.content ? std::optional<Bytes>(content_bytes(*row.content)) : std::nullopt);
    auto changes = apply(*a_, {entry(place, a_->identity, bytes)});
    ASSERT_TRUE(changes) << changes.error().message();
    // A refused message gives the same change as an accepted one; the difference shows only in the
    // outbox.
    EXPECT_EQ(*changes, std::vector<RoomChange>{change::OwnEntry{place}});
    // Each query is written to give 1 on success. The typing row asks whether the count is 0,
    // which SQLite answers with 1 when it is true.
    EXPECT_EQ(count_rows(a_->s(), row.effect), 1);
    const std::int64_t kept = count_rows(a_->s(), "SELECT COUNT(*) FROM outbox");
    // A refused message keeps its one row, with the rule's reason word for word; the others leave
    // the outbox empty.
    if (row.failed) {
      EXPECT_EQ(kept, 1);
      EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM outbox WHERE failed_reason = ?1", {*row.failed}),
                1);
    } else {
      EXPECT_EQ(kept, 0);
    }
    // Checked for the refused row as well: a refusal must not hold the room at its place.
    EXPECT_EQ(store::next_seq(a_->s(), kRoom), place + 1);
    ++place;
  }
}

TEST_F(EntryPageTest, ARefusedMessageIsUnreadableAndTheNextIsApplied) {
  ASSERT_FALSE(post(*a_, post_content("p1", "damaged on the way")));
  ASSERT_FALSE(post(*a_, post_content("p2", "fine")));
  auto entries = page(1, 3);
  // Flips one bit at the end of the sealed message: it still decodes, but no longer passes its
  // check. Since it is no key change, it is listed as unreadable instead of ending the call.
  entries[0].bytes.back() ^= 0x01;
  auto changes = apply(*b_, entries);
  ASSERT_TRUE(changes) << changes.error().message();
  ASSERT_EQ(changes->size(), 2u);
  const auto* unreadable = std::get_if<change::Unreadable>(&(*changes)[0]);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->seq, 1u);
  EXPECT_TRUE(unreadable->reason.starts_with("does not check out")) << unreadable->reason;
  auto rows = store::unreadable_entries(b_->s(), kRoom);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, (std::vector<store::UnreadableEntry>{{1, unreadable->reason, entries[0].at}}));
  // The failure before it is confined to its own entry: the next message of the same sender still
  // opens.
  EXPECT_EQ(new_post_id((*changes)[1]), "p2");
  // Nothing of the refused message is left among the messages.
  EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM messages WHERE id = 'p1'"), 0);
}

TEST_F(EntryPageTest, PlacesBelowAreDroppedAndAPlaceAboveEndsTheCall) {
  ASSERT_FALSE(post(*a_, post_content("p1", "one")));
  ASSERT_FALSE(post(*a_, post_content("p2", "two")));
  // A page that begins below the position: place 0 was read when B joined.
  auto changes = apply(*b_, page(0, 2));
  ASSERT_TRUE(changes) << changes.error().message();
  // Two entries on the page but one change: the place below the position gives none, not even an
  // own or unreadable one.
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(new_post_id((*changes)[0]), "p1");

  // Moved by hand to make a gap without five real entries.
  exec(*b_, "UPDATE room_sync SET next_seq = 5 WHERE room = 'r1'");
  // The bytes are those of a good post, so it is the gap alone that keeps p2 out.
  auto skipped = apply(*b_, {entry(7, a_->identity, log_[2].bytes)});
  ASSERT_FALSE(skipped);
  EXPECT_EQ(skipped.error().message(), "store: the room skipped from place 5 to 7; ask again from 5");
  // The error leaves the position where it was, so asking again from 5 is still right.
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 5u);
  EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM messages WHERE id = 'p2'"), 0);
}

TEST_F(EntryPageTest, AMissingPositionFailsWhateverThePageHolds) {
  exec(*b_, "DELETE FROM room_sync");
  // The empty page matters here: the position is missed before the first entry is looked at, so
  // even a page without entries fails.
  for (const auto& entries : {std::vector<net::RoomEntry>{}, page(0, 1)}) {
    auto changes = apply(*b_, entries);
    ASSERT_FALSE(changes);
    EXPECT_EQ(changes.error().message(), "store: no read position for room r1");
  }
}

// A refused key change with no repair on the page ends the call, yet its repair secret has to
// outlast the error.
TEST_F(EntryPageTest, AStuckKeyChangeKeepsItsSecretAndThePosition) {
  change(*a_, {rooms::testing::key_package_of(c_->s())}, {});  // place 1
  auto entries = page(1, 2);
  // The damaged commit still decodes as a public message, so it is treated as a key change and not
  // as an unreadable message.
  entries[0].bytes.back() ^= 0x01;  // its membership tag no longer checks out
  // The second attempt shows that the failure can be repeated: same error, same position, and
  // still one secret for the place.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto changes = apply(*b_, entries);
    ASSERT_FALSE(changes);
    EXPECT_EQ(changes.error().kind(), store::StoreError::Kind::Stuck);
    EXPECT_EQ(changes.error().room(), "r1");
    EXPECT_EQ(changes.error().seq(), 1);
    EXPECT_TRUE(changes.error().message().starts_with(
        "room r1 is stuck at place 1: a key change this device cannot follow (does not check out"))
        << changes.error().message();
    EXPECT_EQ(store::next_seq(b_->s(), kRoom), 1u);
    // The secret is there although the call failed, because the transaction is committed before
    // the error is returned.
    EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM repair_secrets WHERE room = 'r1' AND seq = 1"), 1);
    // Nothing is passed over without a repair, so no place is listed as unreadable.
    EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM unreadable"), 0);
  }
}

TEST_F(EntryPageTest, ARefusedKeyChangeIsPassedOverByARepairOnThePage) {
  // Starts the page at 10, so that the places in the expected reasons stand apart from the small
  // ones of the setup.
  exec(*b_, "UPDATE room_sync SET next_seq = 10 WHERE room = 'r1'");
  const rooms::SealedChange sealed = change(*a_, {rooms::testing::key_package_of(c_->s())}, {});
  Bytes damaged = sealed.commit;
  damaged.back() ^= 0x01;
  // The repaired group lists B, which makes the repair one to wait for and not one that leaves B
  // out.
  const Bytes info = repair_group_info(b_->identity);
  // The bytes at 11 and 12 are no messages at all. Were they opened, they would be listed with
  // reasons of their own instead of the passed-over one.
  std::vector<net::RoomEntry> entries{entry(10, a_->identity, damaged), entry(11, a_->identity, {0x01}),
                                      entry(12, a_->identity, {0x02}), entry(13, a_->identity, info)};
  // Names the refused place exactly; a repair of another place would not pass over it.
  entries[3].repair = 10;
  const std::string reason = "passed over: the room was repaired at 13";

  auto changes = apply(*b_, entries);
  ASSERT_TRUE(changes) << changes.error().message();
  // The first three changes come from the single step at place 10, the fourth from the repair's
  // own turn in the loop.
  EXPECT_EQ(*changes,
            (std::vector<RoomChange>{change::Unreadable{reason, 10}, change::Unreadable{reason, 11},
                                     change::Unreadable{reason, 12}, change::RepairWaiting{13, 10}}));
  auto rows = store::unreadable_entries(b_->s(), kRoom);
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows,
            (std::vector<store::UnreadableEntry>{
                {10, reason, entries[0].at}, {11, reason, entries[1].at}, {12, reason, entries[2].at}}));
  // At the repair, not behind it: the position waits at 13 until the repaired group is joined.
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 13u);
  const char* waiting =
      "SELECT COUNT(*) FROM waiting_repairs WHERE room = 'r1' AND seq = 13 AND at = 10 AND by_identity = ?1";
  EXPECT_EQ(count_rows(b_->s(), waiting, {a_->identity}), 1);

  // The same page again: the passed-over places are below the position and
  // the waiting repair is recorded again, once.
  auto again = apply(*b_, entries);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (std::vector<RoomChange>{change::RepairWaiting{13, 10}}));
  EXPECT_EQ(count_rows(b_->s(), "SELECT COUNT(*) FROM waiting_repairs"), 1);
  EXPECT_EQ(count_rows(b_->s(), waiting, {a_->identity}), 1);
}

TEST_F(EntryPageTest, ARepairLeavingThisDeviceOutMarksTheRoomToBeRejoined) {
  // The repaired group is made for C, so B does not find itself among its members.
  auto left_out = entry(1, a_->identity, repair_group_info(c_->identity));
  // Place 0 is a real place to repair, so this also checks that a repair is told by its presence
  // and not by a value other than zero.
  left_out.repair = 0;
  // The entry at 2 must not be reached: the repair stops the page, and the single change expected
  // below shows it.
  auto changes = apply(*b_, {left_out, entry(2, a_->identity, {0x01})});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<RoomChange>{change::RepairLeftOut{1, 0}}));
  // Past the repair, in contrast to a waiting one, which leaves the position in place.
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 2u);
  EXPECT_EQ(store::must_rejoin(b_->s(), kRoom), true);
  expect_rejoin_refusal(*b_);
}

TEST_F(EntryPageTest, AnEntryOfALaterEpochMarksTheRoomToBeRejoined) {
  change(*a_, {rooms::testing::key_package_of(c_->s())}, {});
  // A merges its change while B has not read it, so the post that follows is sealed one epoch
  // ahead of B's group.
  merge_own_change(*a_);
  ASSERT_FALSE(post(*a_, post_content("p1", "from the next epoch")));
  // The post's bytes are put at place 1, as if the key change were not in the log. At its real
  // place B would report a gap instead of a later epoch.
  auto changes = apply(*b_, {entry(1, a_->identity, log_[2].bytes), entry(2, a_->identity, {0x01})});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<RoomChange>{change::MustRejoin{1}}));
  // The mark is stored but the position is not moved past the entry.
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 1u);
  EXPECT_EQ(store::must_rejoin(b_->s(), kRoom), true);
  expect_rejoin_refusal(*b_);
}

TEST_F(EntryPageTest, AnEmptyPageWritesNothing) {
  auto changes = apply(*b_, {});
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_TRUE(changes->empty());
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 1u);
}

// The welcome must reach the same newcomer whether the outbox row lists it or it has to be read
// from the pending commit.
TEST_F(EntryPageTest, OwnKeyChangeQueuesAWelcomeForEachNewcomer) {
  struct Row {
    const char* name;
    bool recorded;  // the row lists its newcomers; else they come from the pending commit
  };
  for (const Row row : {Row{"listed newcomers", true}, Row{"newcomers from the pending commit", false}}) {
    SCOPED_TRACE(row.name);
    // Cleared so that the single welcome counted below belongs to this row.
    exec(*a_, "DELETE FROM welcomes");
    const rooms::SealedChange sealed = change(*a_, {rooms::testing::key_package_of(c_->s())}, {});
    ASSERT_TRUE(sealed.welcome);
    // The change was just appended to the log, so its place is the last index.
    const auto place = static_cast<std::uint64_t>(log_.size() - 1);
    // The column holds a JSON array of identities, here with C alone.
    const std::optional<std::string> added =
        row.recorded ? std::optional<std::string>("[\"" + c_->identity + "\"]") : std::nullopt;
    // Known by its bytes: the relay's answer was lost.
    outbox_row(*a_, "k", "change", sealed.commit, std::nullopt, sealed.welcome, added);
    auto before = rooms::room_group_epoch(a_->s(), kRoom);
    auto changes = apply(*a_, {entry(place, a_->identity, sealed.commit)});
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, std::vector<RoomChange>{change::OwnEntry{place}});
    // One epoch further, so the commit was merged exactly once.
    EXPECT_EQ(rooms::room_group_epoch(a_->s(), kRoom), *before + 1);
    EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM welcomes WHERE seq = ?1 AND to_identity = ?2",
                         {static_cast<std::int64_t>(place), c_->identity}),
              1);
    EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM outbox"), 0);
    // Its place's repair secret is kept from before the merge, as for
    // another member's change: a repair of that place needs it here too.
    auto secret = store::repair_secret_info(a_->s(), kRoom, static_cast<std::int64_t>(place));
    ASSERT_TRUE(secret) << secret.error().message();
    // C is missing from the members, which shows that the secret was taken before the merge that
    // adds C.
    EXPECT_EQ(secret->members, (std::vector<std::string>{a_->identity, b_->identity}));
    EXPECT_EQ(secret->sender, a_->identity);
    // C is taken out again so that the next row adds it anew.
    change(*a_, {}, {c_->identity});
    merge_own_change(*a_);
    // The removal was merged directly and not read from a page, so the position is moved past its
    // place by hand.
    ASSERT_TRUE(store::set_next_seq(a_->s(), kRoom, log_.size()));
  }
}

// A recorded empty list is an answer and is not replaced from the pending commit, although that
// commit does add C. The merge still takes place.
TEST_F(EntryPageTest, AnEmptyNewcomerListMergesAndQueuesNothing) {
  const rooms::SealedChange sealed = change(*a_, {rooms::testing::key_package_of(c_->s())}, {});
  outbox_row(*a_, "k", "change", sealed.commit, 1, sealed.welcome, std::string("[]"));
  auto changes = apply(*a_, page(1, 2));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<RoomChange>{change::OwnEntry{1}}));
  EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM welcomes"), 0);
  // From epoch 1 to 2: the change counts even though no welcome is queued.
  EXPECT_EQ(rooms::room_group_epoch(a_->s(), kRoom), 2u);
}

// Each store dates a post by the relay's time at its place, its own posts
// too, whatever the sender's clock said, and whether the relay's answer or
// the post's bytes tell that the place is its own: both stores order the
// room alike, and an answer written after the question stands after it.
TEST_F(EntryPageTest, OwnPostsTakeTheRelaysTime) {
  // Two minutes in milliseconds, far more than the seconds between the posts, so ordering by the
  // sender's clock would give a visibly wrong order.
  constexpr std::int64_t kBehind = 2 * 60 * 1000;
  struct Post {
    bool by_a;
    const char* id;
    std::int64_t clock;  // the sender's clock, from the scenario's start
    std::int64_t at;     // the relay's time
  };
  struct Scenario {
    const char* name;
    std::vector<Post> posts;  // in place order
    std::vector<std::string> order;
  };
  // In the second scenario A's clock dates the answer at 5000 - 120000 = -115000, long before the
  // question at 0. Only the relay's 5000 puts it between 0 and 9000.
  const Scenario scenarios[] = {
      // Same relay time: the ids decide, on both stores.
      {"A's post and B's at the same moment, A's clock behind",
       {{true, "q-ana", -kBehind, 0}, {false, "p-ben", 0, 0}},
       {"p-ben", "q-ana"}},
      {"B asks, A answers with a clock two minutes behind, B asks again",
       {{false, "ask", 0, 0}, {true, "answer", 5000 - kBehind, 5000}, {false, "again", 9000, 9000}},
       {"ask", "answer", "again"}},
  };
  // Runs on through all rounds, because both stores and their positions are kept from one to the
  // next.
  std::uint64_t place = 1;
  std::int64_t start = kFirstAt;
  int rounds = 0;
  for (const Scenario& scenario : scenarios) {
    for (const bool answered : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, the relay's answer {}", scenario.name, answered ? "recorded" : "lost"));
      // Rounds lie 1,000,000 ms apart, well over the clock error of 120,000, so their posts do not
      // mix.
      start += 1'000'000;
      // The same ending for all ids of a round keeps them unique between rounds without changing
      // their order within one, on which the first scenario depends.
      const std::string round = fmt::format("-{}", ++rounds);
      std::vector<net::RoomEntry> entries;
      for (const Post& post : scenario.posts) {
        Peer& by = post.by_a ? *a_ : *b_;
        const std::string id = post.id + round;
        auto sealed = enqueue_post(by.s(), kRoom, id, "text of " + id, {}, start + post.clock);
        ASSERT_TRUE(sealed) << sealed.error().message();
        // With the answer recorded the place is already known to be the sender's own; without it,
        // only the bytes tell.
        if (answered) {
          auto settled = record_post_answer(by.s(), kRoom, id, outcome::Accepted{store::stored_place(place)});
          ASSERT_TRUE(settled) << settled.error().message();
        }
        net::RoomEntry e = entry(place++, by.identity, *sealed);
        e.at = start + post.at;
        entries.push_back(std::move(e));
      }
      std::vector<std::string> order;
      for (const std::string& id : scenario.order) order.push_back(id + round);
      // Both stores read the same entries, so each post is met once as an own one and once as
      // another device's.
      for (Peer* peer : {a_, b_}) {
        SCOPED_TRACE(peer->identity);
        auto applied = apply(*peer, entries);
        ASSERT_TRUE(applied) << applied.error().message();
        auto messages = store::room_messages(peer->s(), kRoom);
        ASSERT_TRUE(messages) << messages.error().message();
        std::vector<std::string> ids;
        for (const store::StoredMessage& m : *messages)
          if (m.id.ends_with(round)) ids.push_back(m.id);
        EXPECT_EQ(ids, order);
        for (std::size_t i = 0; i < scenario.posts.size(); ++i) {
          const std::string id = scenario.posts[i].id + round;
          const std::int64_t at = entries[i].at;
          // count_rows reads any single number, here the time itself. The search table keeps its
          // own copy, which has to change with the message.
          EXPECT_EQ(count_rows(peer->s(), "SELECT sent_at FROM messages WHERE id = ?1", {id}), at) << id;
          EXPECT_EQ(count_rows(peer->s(), "SELECT sent_at FROM search WHERE message_id = ?1", {id}), at)
              << id;
        }
      }
    }
  }
}

// The relay has taken A's answer (its answer recorded), but reading has not
// reached its place yet, with A's clock two minutes behind or ahead: the
// answer reads after the question meanwhile, and once its place is read.
TEST_F(EntryPageTest, AnAnsweredPostReadsAfterTheQuestionBeforeItsPlaceIsRead) {
  constexpr std::int64_t kOff = 2 * 60 * 1000;
  std::uint64_t place = 1;
  std::int64_t start = kFirstAt;
  int round = 0;
  // A slow clock would date the answer before the question, at 5000 - 120000 ms; a fast one dates
  // it minutes late.
  for (const std::int64_t off : {-kOff, kOff}) {
    SCOPED_TRACE(fmt::format("A's clock off by {} ms", off));
    start += 10'000'000;
    const std::string r = fmt::format("-{}", ++round);
    auto q = enqueue_post(b_->s(), kRoom, "q" + r, "the question", {}, start);
    ASSERT_TRUE(q);
    net::RoomEntry eq = entry(place++, b_->identity, *q);
    eq.at = start;
    // A reads the question first, so it is stored with the relay's time before the answer is
    // written.
    ASSERT_TRUE(apply(*a_, {eq}));
    auto ans = enqueue_post(a_->s(), kRoom, "a" + r, "the answer", {}, start + 5000 + off);
    ASSERT_TRUE(ans);
    const std::uint64_t ans_place = place++;
    // Only the relay's answer is recorded here; the entry at that place is applied further down.
    ASSERT_TRUE(
        record_post_answer(a_->s(), kRoom, "a" + r, outcome::Accepted{store::stored_place(ans_place)}));
    auto ids = [&] {
      std::vector<std::string> out;
      const std::vector<store::StoredMessage> all = store::room_messages(a_->s(), kRoom).value();
      for (const store::StoredMessage& m : all)
        if (m.id.ends_with(r)) out.push_back(m.id);
      return out;
    };
    // Answered, not yet read back: the relay took it after the question.
    EXPECT_EQ(ids(), (std::vector<std::string>{"q" + r, "a" + r})) << "answered, not read";
    net::RoomEntry ea = entry(ans_place, a_->identity, *ans);
    ea.at = start + 5000;
    // Reading the place now replaces the time with the relay's, five seconds after the question,
    // and the order must not change.
    ASSERT_TRUE(apply(*a_, {ea}));
    EXPECT_EQ(ids(), (std::vector<std::string>{"q" + r, "a" + r})) << "read";
  }
}

TEST_F(EntryPageTest, APostByAThirdPersonConfirmsTheRoom) {
  // Same person as B but another device, so it tells a comparison of people from one of whole
  // identities.
  const std::string b_other_device = b_->person() + "/phone";
  struct Row {
    const char* name;
    std::string author;
    bool confirmed;
  };
  const Row rows[] = {
      {"the person who added this device", a_->identity, false},
      {"another device of this person", b_other_device, false},
      {"a third person", c_->identity, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Reset for each row, since a confirmation by one would hide what the next does. `added_by`
    // holds a person without a device.
    exec(*b_, "UPDATE room_trust SET confirmed = 0, added_by = ?1 WHERE room = 'r1'", {a_->person()});
    store::StoredMessage message;
    message.id = "m";
    message.author = row.author;
    ASSERT_TRUE(confirm_room_trust(b_->s(), kRoom, rooms::Received{rooms::Received::Message{message}}));
    // Only a new post counts.
    ASSERT_TRUE(confirm_room_trust(b_->s(), kRoom, rooms::Received{rooms::Received::Typing{c_->identity}}));
    // In the first two rows this also covers the typing mark: it came from C, a third person, and
    // would have confirmed the room if it counted.
    EXPECT_EQ(count_rows(b_->s(), "SELECT confirmed FROM room_trust WHERE room = 'r1'"),
              row.confirmed ? 1 : 0);
  }
}

TEST(EntryBytes, KeyChangesAndGroupIdsAreToldFromTheBytes) {
  rooms::testing::TempDir dir;
  auto a = rooms::testing::open_store(dir, "a", rooms::testing::person_id('a') + "/desk");
  auto b = rooms::testing::open_store(dir, "b", rooms::testing::person_id('b') + "/desk");
  rooms::testing::make_room(a, "r1", store::RoomRoles{.owner = rooms::testing::person_id('a')});
  // Sealing writes to the store, so it runs inside a transaction. It is not committed, as only the
  // sealed bytes are needed.
  auto tx = store::Transaction::begin(a.connection());
  ASSERT_TRUE(tx);
  // Adding a member gives both a commit and a Welcome, two of the forms told apart below.
  auto sealed = rooms::seal_room_change(a, "r1", {rooms::testing::key_package_of(b)}, {});
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto message = rooms::seal_room_message(a, "r1", Bytes{'h', 'i'});
  ASSERT_TRUE(message) << message.error().message();
  // The group id is the room's name as bytes.
  const Bytes group_id{'r', '1'};
  struct Row {
    const char* name;
    Bytes bytes;
    bool key_change;
    std::optional<Bytes> group;
  };
  // The Welcome is a well-formed MLS message but neither public nor private. The commit cut by one
  // byte shows that a message that does not decode in full gives no group id either.
  const Row rows[] = {
      {"a commit in public form", sealed->commit, true, group_id},
      {"an application message", *message, false, group_id},
      // Bad rows: anything that is not a group message.
      {"a Welcome", *sealed->welcome, false, std::nullopt},
      {"random bytes", Bytes{0x00, 0x01, 0x02, 0x03}, false, std::nullopt},
      {"a truncated commit", Bytes(sealed->commit.begin(), sealed->commit.end() - 1), false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_key_change_bytes(row.bytes), row.key_change);
    EXPECT_EQ(mls_message_group_id(row.bytes), row.group);
  }
}

}  // namespace
}  // namespace nolvane::core::outbox
