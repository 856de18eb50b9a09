// Role entries read by B in the room A owns: which records are stored and
// which only note the room's roles failed.
#include "core/outbox/role_entries.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/outbox/apply_entries.h"
#include "core/outbox/test_pages.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/sync_position.h"

namespace nolvane::core::outbox {
namespace {

using rooms::testing::count_rows;
using rooms::testing::Peer;
using testing::EntryPageTest;

// Drives role entries through the whole page application into B's store, then compares the
// reported change, the rows of the role tables and B's next place to read. `signed_by` builds and
// signs a record, `read_role` wraps it in an entry at B's next place, and `rows` counts what was
// left behind. The tests tell two outcomes apart: a rejected record is noted as failed and the
// place still moves on, while an unreadable or foreign record fails the page and leaves the place
// where it was.
class RoleEntryTest : public EntryPageTest {
 protected:
  // A record of the room signed by `by`'s account key; `admins` holds B's
  // person unless told otherwise.
  records::SignedRoleRecord signed_by(Peer& by, std::uint64_t n, std::string prev,
                                      bool suspicious_off = false, std::string room = "r1") {
    records::RoleRecord record;
    record.room = std::move(room);
    record.n = n;
    record.prev = std::move(prev);
    // The owner is A and the admin is B whoever signs, so a record signed by B is one from an
    // admin, not from an owner.
    records::RoleRecord::Ordinary form{a_->person(), {b_->person()}, {}};
    form.settings.suspicious_off = suspicious_off;
    record.form = form;
    record.by = by.person();
    record.at = rooms::testing::now_ms();
    auto out = store::sign_role_record(by.s(), record);
    // Throws because gtest's fatal assertions work only in functions returning void, and this one
    // returns the record.
    if (!out) throw std::runtime_error(out.error().message());
    return *out;
  }

  // Applies one role entry at B's next place.
  expected<std::vector<RoomChange>, store::StoreError> read_role(const records::SignedRoleRecord& record) {
    // The place comes from B's store, so two successful reads in a row land at 1 and 2. The entry
    // names A's device even when B signed the record; the verdict goes by the record's `by`.
    net::RoomEntry role = entry(*store::next_seq(b_->s(), kRoom), a_->identity, {});
    role.record = record;
    return apply(*b_, {role});
  }

  std::int64_t rows(std::string_view sql, store::Params params = {}) {
    return count_rows(b_->s(), sql, params);
  }

  void reset_roles() {
    // `room_removals` is cleared too, since a table row below writes it; member generations are
    // not, so the caller has to set them back.
    for (const char* table : {"role_records", "role_good", "role_failed", "role_trusted", "room_removals"}) {
      exec(*b_, fmt::format("DELETE FROM {}", table));
    }
  }
};

TEST_F(RoleEntryTest, TheOpeningRecordOfTheOwnerIsStoredAndTakesEffectAtItsPlace) {
  const auto record = signed_by(*a_, 0, "");
  auto changes = read_role(record);
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<RoomChange>{change::RoleEntry{1}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records WHERE n = 0"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_trusted WHERE room = 'r1'"), 1);
  auto good = store::role_good(b_->s(), kRoom);
  ASSERT_TRUE(good && *good);
  EXPECT_EQ((*good)->n, 0);
  // The hash covers the record text alone, without the signature, and the same value serves as
  // `prev` of the record that follows.
  EXPECT_EQ((*good)->hash, records::sha256_hex(std::string_view(record.record)));
  auto roles = store::room_roles(b_->s(), kRoom);
  ASSERT_TRUE(roles && *roles);
  EXPECT_EQ((*roles)->at_seq, 1);
  EXPECT_EQ((*roles)->admins, std::vector<std::string>{b_->person()});
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 2u);

  // The same record again lies at the head: re-settled, not checked again,
  // and read.
  auto again = read_role(record);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(*again, (std::vector<RoomChange>{change::RoleEntry{2}}));
  // The repeat has n = 0 and the head is at 0, so it returns before the insert and no second row
  // appears.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records"), 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_failed"), 0);
}

TEST_F(RoleEntryTest, ARecordAtTheAnchorWithAnotherHashIsNotedFailed) {
  // Plants a good head with no stored record behind it. The chain is then empty, so the early
  // return for old numbers is not taken and the differing hash at n = 0 decides.
  ASSERT_TRUE(store::put_role_good(b_->s(), kRoom, 0, std::string(64, 'a'), 0));
  auto changes = read_role(signed_by(*a_, 0, ""));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(*changes, (std::vector<RoomChange>{change::RoleEntry{1}}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_failed WHERE room = 'r1' AND n = 0"), 1);
  EXPECT_EQ(store::next_seq(b_->s(), kRoom), 2u);
}

TEST_F(RoleEntryTest, AnAdminSignsOnlyWhileStillHoldingTheRole) {
  struct Row {
    const char* name;
    std::function<void()> between;  // after the opening record, before the admin's
    bool stored;
  };
  const Row table[] = {
      {"an admin still in the room", [] {}, true},
      // Bad rows: the head names B an admin, but B no longer holds the role.
      {"an admin removed since",
       [&] { ASSERT_TRUE(store::set_room_removals(b_->s(), kRoom, {b_->identity})); }, false},
      {"an admin who joined after the last good record",
       [&] { ASSERT_TRUE(store::set_member_gen(b_->s(), kRoom, b_->person(), 99)); }, false},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    reset_roles();
    // Puts B back to generation 0, so that no row depends on the 99 another one sets.
    ASSERT_TRUE(store::set_member_gen(b_->s(), kRoom, b_->person(), 0));
    const auto opening = signed_by(*a_, 0, "");
    ASSERT_TRUE(read_role(opening));
    // Has to run after the opening record is accepted: the head then still names B an admin, and
    // the check that the signer still holds the role is what turns the record away.
    row.between();
    // Number 1 and the opening record's hash as `prev` make this a proper successor, so the link
    // itself gives no reason to reject it.
    const auto settings = signed_by(*b_, 1, records::sha256_hex(std::string_view(opening.record)), true);
    auto changes = read_role(settings);
    ASSERT_TRUE(changes) << changes.error().message();
    EXPECT_TRUE(std::holds_alternative<change::RoleEntry>(changes->at(0)));
    // The record ends up in exactly one of the two tables, so both counts are checked against the
    // same flag.
    EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records WHERE n = 1"), row.stored ? 1 : 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM role_failed WHERE n = 1"), row.stored ? 0 : 1);
  }
}

TEST_F(RoleEntryTest, AnUnreadableOrForeignRecordEndsThePageAtIt) {
  struct Row {
    const char* name;
    records::SignedRoleRecord record;
    std::string error;
  };
  const Row table[] = {
      {"another room's record", signed_by(*a_, 0, "", false, "r2"),
       "store: room r1 received a role record for room r2"},
      {"a record that cannot be read",
       {"{\"room\":\"r1\"}", "00"},
       "store: room r1 received a role record that cannot be read: "},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.name);
    auto changes = read_role(row.record);
    ASSERT_FALSE(changes);
    // Compares only the start of the message, because the parser's own text follows the prefix for
    // the unreadable record.
    EXPECT_TRUE(changes.error().message().starts_with(row.error)) << changes.error().message();
    // The place stays at 1 and nothing is noted as failed, which also lets the second row begin
    // from the same state as the first.
    EXPECT_EQ(store::next_seq(b_->s(), kRoom), 1u);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records"), 0);
    EXPECT_EQ(rows("SELECT COUNT(*) FROM role_failed"), 0);
  }
}

TEST_F(RoleEntryTest, AnUnknownSignerKeyIsNotedFailed) {
  // Without A's account key the signature cannot be checked. The missing key counts as a
  // rejection, not as a store error, so the page still succeeds.
  exec(*b_, "DELETE FROM person_keys WHERE person = ?1", {a_->person()});
  auto changes = read_role(signed_by(*a_, 0, ""));
  ASSERT_TRUE(changes) << changes.error().message();
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_records"), 0);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM role_failed WHERE n = 0"), 1);
}

}  // namespace
}  // namespace nolvane::core::outbox
