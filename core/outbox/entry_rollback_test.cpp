// A failure after an entry's MLS step leaves nothing behind: no ratchet
// step, merge, pending commit or row. The store is made to fail when the
// read position moves, the last write of every entry, and the same entry
// is then applied again.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/outbox/apply_entries.h"
#include "core/outbox/gaps.h"
#include "core/outbox/test_pages.h"
#include "core/rooms/groups.h"
#include "core/store/roles.h"
#include "core/store/sync_position.h"

namespace nolvane::core::outbox {
namespace {

using rooms::testing::count_rows;
using rooms::testing::Peer;
using testing::EntryPageTest;

// Compares a peer's stored state around an injected failure, then applies the same input again.
// The second pass matters as much as the comparison: a spent ratchet key or a lost pending commit
// does not show in the row counts, but would make the retry fail.
class EntryRollbackTest : public EntryPageTest {
 protected:
  // What an entry may leave behind, read the same way before and after.
  static auto snapshot(Peer& peer) {
    auto n = [&](std::string_view table) {
      return count_rows(peer.s(), fmt::format("SELECT COUNT(*) FROM {}", table));
    };
    // 999 stands for a value that could not be read, which keeps the tuple comparable. Tables are
    // compared by row count, so a changed column in an existing row goes unnoticed here.
    return std::make_tuple(rooms::room_group_epoch(peer.s(), kRoom).value_or(999),
                           store::next_seq(peer.s(), kRoom).value_or(999), n("outbox"), n("welcomes"),
                           n("messages"), n("own_entries"), n("unreadable"), n("repair_secrets"),
                           n("room_names"), n("role_records"), n("role_failed"), n("gaps"), n("member_gen"));
  }

  // Applies `entries` while moving the read position fails, checks that
  // nothing changed, then applies them for real.
  expected<std::vector<RoomChange>, store::StoreError> fail_then_apply(
      Peer& peer, const std::vector<net::RoomEntry>& entries) {
    // Taken before the trigger exists, so it holds the state that the failed pass must restore.
    const auto before = snapshot(peer);
    fail_position_moves(peer);
    auto failed = apply(peer, entries);
    EXPECT_FALSE(failed);
    // An unexpected success has already applied the entries, so it is returned without a second
    // pass.
    if (failed) return failed;
    // Matching the text shows that the trigger stopped the pass and not some earlier error.
    EXPECT_EQ(failed.error().message(), "store: injected failure");
    EXPECT_EQ(snapshot(peer), before);
    // The trigger would abort the second pass too if it stayed.
    exec(peer, "DROP TRIGGER temp.fail_position");
    return apply(peer, entries);
  }

  // The trigger is temporary, so it exists on this peer's connection alone. ABORT undoes just the
  // failing statement and leaves the transaction open, so earlier writes disappear only if the
  // code under test rolls them back.
  static void fail_position_moves(Peer& peer) {
    exec(peer,
         "CREATE TEMP TRIGGER fail_position BEFORE UPDATE ON room_sync BEGIN SELECT RAISE(ABORT, 'injected "
         "failure'); END");
  }
};

// The blocks build on one another and must stay in order: places run on from 1, and epochs and
// read positions carry over between them.
TEST_F(EntryRollbackTest, EveryEntryKindLeavesNothingWhenItFails) {
  {
    SCOPED_TRACE("another device's post: its ratchet step is undone, so it opens again");
    ASSERT_FALSE(post(*a_, rooms::testing::post_content("p1", "hello")));  // place 1
    // A sender can't open its own MLS message, so A notes place 1 as its own. The next block
    // relies on this when it expects OwnEntry{1}.
    ASSERT_TRUE(store::add_own_entry(a_->s(), kRoom, 1));
    auto changes = fail_then_apply(*b_, page(1, 2));
    ASSERT_TRUE(changes) << changes.error().message();
    ASSERT_EQ(changes->size(), 1u);
    EXPECT_EQ(new_post_id((*changes)[0]), "p1");
  }
  {
    SCOPED_TRACE("an own key change: its merge is undone and its pending commit kept");
    const rooms::SealedChange sealed = change(*a_, {rooms::testing::key_package_of(c_->s())}, {});  // place 2
    outbox_row(*a_, "k", "change", sealed.commit, 2, sealed.welcome, "[\"" + c_->identity + "\"]");
    // A has not read place 1 yet, so its page starts there and covers places 1 and 2.
    auto changes = fail_then_apply(*a_, page(1, 3));
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, (std::vector<RoomChange>{change::OwnEntry{1}, change::OwnEntry{2}}));
    EXPECT_EQ(rooms::room_group_epoch(a_->s(), kRoom), 2u);
    // The row comes from the welcome stored with the outbox change, addressed to C.
    EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM welcomes"), 1);
  }
  {
    SCOPED_TRACE("another device's key change: the group stays in its epoch, the secret goes too");
    // B read place 1 in the first block, so its page holds just the key change at place 2.
    auto changes = fail_then_apply(*b_, page(2, 3));
    ASSERT_TRUE(changes) << changes.error().message();
    ASSERT_EQ(changes->size(), 1u);
    const auto* received = std::get_if<rooms::Received>(&(*changes)[0]);
    ASSERT_TRUE(received);
    EXPECT_TRUE(std::holds_alternative<rooms::Received::KeyChange>(received->value));
    EXPECT_EQ(rooms::room_group_epoch(b_->s(), kRoom), 2u);
  }
  {
    SCOPED_TRACE("an own rename: it takes effect only once its entry is kept");
    const records::MessageContent rename{records::MessageContent::Room{"n1", "renamed", {}, {}}};
    ASSERT_FALSE(post(*a_, rename, true));  // place 3
    // The row carries the same bytes as log entry 3 and also the plain content, from which A can
    // learn the new name without opening its own message.
    outbox_row(*a_, "n1", "message", log_[3].bytes, 3, {}, {}, content_bytes(rename));
    auto changes = fail_then_apply(*a_, page(3, 4));
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, (std::vector<RoomChange>{change::OwnEntry{3}}));
    EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM room_names WHERE name = 'renamed'"), 1);
  }
  {
    SCOPED_TRACE("a role entry: its record is not kept");
    records::RoleRecord record;
    record.room = "r1";
    record.n = 0;
    record.form = records::RoleRecord::Ordinary{a_->person(), {}, {}};
    record.by = a_->person();
    record.at = rooms::testing::now_ms();
    auto signed_record = store::sign_role_record(a_->s(), record);
    ASSERT_TRUE(signed_record) << signed_record.error().message();
    // Built by hand with empty bytes, since a role entry carries a signed record in place of a
    // sealed message.
    net::RoomEntry role = entry(4, a_->identity, {});
    role.record = *signed_record;
    auto changes = fail_then_apply(*a_, {role});
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_EQ(*changes, (std::vector<RoomChange>{change::RoleEntry{4}}));
    EXPECT_EQ(count_rows(a_->s(), "SELECT COUNT(*) FROM role_records"), 1);
  }
  {
    SCOPED_TRACE("settling a skipped range: the own change in it stays pending");
    const rooms::SealedChange sealed = change(*a_, {}, {c_->identity});
    // Place 6 lies inside the skipped range, 5 up to but not including 8, so settling must treat
    // this change as accepted.
    outbox_row(*a_, "k2", "change", sealed.commit, 6);
    // The steps of fail_then_apply are spelled out because it calls apply, and this block tests
    // settle_skipped_range.
    const auto before = snapshot(*a_);
    fail_position_moves(*a_);
    auto failed = settle_skipped_range(a_->s(), kRoom, 5, 8, 2, std::nullopt, 1);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "store: injected failure");
    EXPECT_EQ(snapshot(*a_), before);
    exec(*a_, "DROP TRIGGER temp.fail_position");
    auto settled = settle_skipped_range(a_->s(), kRoom, 5, 8, 2, std::nullopt, 1);
    ASSERT_TRUE(settled) << settled.error().message();
    // The group was in epoch 2, and merging A's own removal of C takes it to 3. The failed attempt
    // must have kept the pending commit for this to work.
    EXPECT_EQ(rooms::room_group_epoch(a_->s(), kRoom), 3u);
    EXPECT_EQ(store::next_seq(a_->s(), kRoom), 8u);
  }
}

}  // namespace
}  // namespace nolvane::core::outbox
