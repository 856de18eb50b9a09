#include "core/rooms/welcome_join.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "core/store/welcomes.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "mls/welcome.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

constexpr const char* kMePerson = "0123456789abcdef0123456789abcdef";
constexpr const char* kAlicePerson = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

std::int64_t now_ms() { return *read_clock_ms(); }

// Another member's device, holding its groups in memory.
struct Adder {
  mls::Signer signer = *mls::generate_signer();
  std::string identity = std::string(kAlicePerson) + "/desk";

  struct Invite {
    Bytes welcome;
    Bytes commit;
  };
  // A new group `group_id` that adds `key_package` in its first commit.
  Invite invite(std::string_view group_id, const mls::KeyPackage& key_package) {
    auto created = mls::create_group(to_bytes(group_id), signer, mls::basic_credential(identity), now_ms());
    if (!created) throw std::runtime_error(created.error().text);
    auto commit =
        mls::create_commit(*created, signer, mls::CommitRequest{{}, {key_package}, {}}, {}, now_ms());
    if (!commit || !commit->welcome) throw std::runtime_error("commit");
    return {*commit->welcome, commit->commit_message};
  }
};

class StoreWelcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Store::open(dir_.path() / "s.db", test_key(), false);
    ASSERT_TRUE(s) << s.error().message();
    store_.emplace(std::move(*s));
    ASSERT_TRUE(set_identity(*store_, me_));
  }
  Connection& conn() { return store_->connection(); }
  mls::KeyPackage single_use() {
    auto signer = store::own_signer(*store_);
    auto bundle = mls::new_key_package(store_->mls().storage(),
                                       mls::Signer{signer->second.seed.copy(), signer->second.public_key},
                                       mls::basic_credential(me_), false, now_ms());
    if (!bundle) throw std::runtime_error(bundle.error().text);
    return bundle->key_package;
  }
  bool package_stored(const mls::KeyPackage& kp) {
    auto bundle = mls::load_key_package(store_->mls().storage(), mls::make_key_package_ref(kp));
    return bundle && bundle->has_value();
  }
  std::int64_t room_rows() {
    return count(conn(),
                 "SELECT (SELECT count(*) FROM rooms) + (SELECT count(*) FROM room_sync) + "
                 "(SELECT count(*) FROM room_groups) + (SELECT count(*) FROM room_trust) + "
                 "(SELECT count(*) FROM member_gen) + (SELECT count(*) FROM room_member_gen)");
  }

  TempDir dir_;
  std::optional<Store> store_;
  std::string me_ = std::string(kMePerson) + "/laptop";
  Adder alice_;
  rooms::SeenPairCheck all_vouched_ = [](std::string_view, BytesView, bool) { return true; };
};

// A single-use package is used up by the join; a last-resort one stays for
// the next Welcome. Either way the room is recorded unconfirmed, added by
// the adder's person, with every member's generation.
TEST_F(StoreWelcomeTest, JoinsWithSingleUseAndLastResortPackages) {
  auto last_resort_bytes = make_last_resort_key_package(*store_);
  ASSERT_TRUE(last_resort_bytes);
  const mls::KeyPackage last_resort = *mls::read_key_package_message(*last_resort_bytes);
  struct Row {
    const char* name;
    const char* room;
    mls::KeyPackage key_package;
    bool kept_after;
  };
  const Row rows[] = {
      {"single-use", "r1", single_use(), false},
      {"last resort", "r2", last_resort, true},
      {"last resort again", "r3", last_resort, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto invite = alice_.invite(std::string("g-") + row.room, row.key_package);
    auto joined = rooms::join_room_from_welcome(*store_, row.room, row.room, invite.welcome, 8, invite.commit,
                                                all_vouched_);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_TRUE(joined->empty());
    EXPECT_EQ(package_stored(row.key_package), row.kept_after);
    auto members = room_members(*store_, row.room);
    ASSERT_TRUE(members) << members.error().message();
    EXPECT_EQ(*members, (std::vector<std::string>{me_, alice_.identity}));
    EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = ?1 AND must_rejoin = 0", {row.room}),
              8);
    EXPECT_EQ(
        count(conn(), "SELECT count(*) FROM room_trust WHERE room = ?1 AND confirmed = 0 AND added_by = ?2",
              {row.room, kAlicePerson}),
        1);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM member_gen WHERE room = ?1 AND gen = 1", {row.room}), 2);
    EXPECT_EQ(count(conn(), "SELECT gen FROM room_member_gen WHERE room = ?1", {row.room}), 1);
    auto confirmed = room_confirmed(*store_, row.room);
    ASSERT_TRUE(confirmed);
    EXPECT_FALSE(*confirmed);
  }
}

// Each refusal leaves the store and the MLS tables as they were.
TEST_F(StoreWelcomeTest, RefusalsChangeNothing) {
  const mls::KeyPackage kp = single_use();
  auto invite = alice_.invite("g", kp);
  auto other = alice_.invite("g-other", single_use());
  rooms::SeenPairCheck none_vouched = [](std::string_view, BytesView, bool) { return false; };
  struct Row {
    const char* name;
    Bytes welcome;
    Bytes commit;
    rooms::SeenPairCheck check;
    std::string error;
  };
  const Row rows[] = {
      {"the welcome is a commit", invite.commit, invite.commit, all_vouched_, "store: not a Welcome"},
      {"bytes that are no message", Bytes{1, 2, 3}, invite.commit, all_vouched_,
       "store: welcome: decode MLSMessage"},
      {"another group's key change", invite.welcome, other.commit, all_vouched_,
       "store: the Welcome is for another group than the key change that added this device to room r"},
      {"no member vouched for, named in leaf order", invite.welcome, invite.commit, none_vouched,
       "store: the room has members not vouched for by their account key: " + alice_.identity + ", " + me_},
      {"a key change that is no message", invite.welcome, Bytes{0}, all_vouched_,
       "store: the adding key change: decode MLSMessage"},
  };
  const std::int64_t mls_rows = count(conn(), "SELECT count(*) FROM mls_storage");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto joined = rooms::join_room_from_welcome(*store_, "r", "r", row.welcome, 3, row.commit, row.check);
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().message().starts_with(row.error)) << joined.error().message();
    EXPECT_EQ(room_rows(), 0);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM mls_storage"), mls_rows);
    EXPECT_TRUE(package_stored(kp));
  }
  ASSERT_TRUE(
      rooms::join_room_from_welcome(*store_, "r", "r", invite.welcome, 3, invite.commit, all_vouched_));
  // In the room with an active group: another Welcome is refused.
  auto again = alice_.invite("g-again", single_use());
  auto refused =
      rooms::join_room_from_welcome(*store_, "r", "r", again.welcome, 9, again.commit, all_vouched_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "store: already in room r; a device joins again only after it was away too long or removed");
}

// After must_rejoin: the old group goes, own key changes are settled (an
// unaccepted one handed back, an accepted one leaves Welcome rows), the
// unread places become a gap and own posts accepted there fail.
TEST_F(StoreWelcomeTest, RejoinSettlesTheOutboxAndRecordsTheGap) {
  auto first = alice_.invite("g1", single_use());
  ASSERT_TRUE(
      rooms::join_room_from_welcome(*store_, "r", "r", first.welcome, 10, first.commit, all_vouched_));
  exec(conn(), "UPDATE room_sync SET must_rejoin = 1 WHERE room = 'r'");
  exec(conn(),
       "INSERT INTO outbox (local_id, room, kind, bytes, created_at, accepted_seq, welcome, added) VALUES "
       "('c-open', 'r', 'change', x'01', 1, NULL, NULL, NULL), "
       "('c-done', 'r', 'change', x'02', 1, 11, x'77', '[\"x/1\",\"y/2\"]'), "
       "('m-skipped', 'r', 'message', x'03', 1, 14, NULL, NULL), "
       "('m-later', 'r', 'message', x'04', 1, 15, NULL, NULL)");
  auto second = alice_.invite("g2", single_use());
  auto joined =
      rooms::join_room_from_welcome(*store_, "r", "r", second.welcome, 15, second.commit, all_vouched_);
  ASSERT_TRUE(joined) << joined.error().message();
  EXPECT_EQ(*joined, std::vector<std::string>{"c-open"});
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM outbox WHERE kind = 'change'"), 0);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM welcomes WHERE room = 'r' AND seq = 11 AND bytes = x'77'"),
            2);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM gaps WHERE room = 'r' AND from_seq = 10 AND to_seq = 15"), 1);
  EXPECT_EQ(count(conn(),
                  "SELECT count(*) FROM outbox WHERE local_id = 'm-skipped' AND failed_reason LIKE 'the room "
                  "took it while this device was away%'"),
            1);
  EXPECT_EQ(count(conn(), "SELECT count(*) FROM outbox WHERE local_id = 'm-later' AND failed_reason IS NULL"),
            1);
  EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = 'r' AND must_rejoin = 0"), 15);
  auto old_group = store_->mls().load_group(to_bytes("g1"));
  ASSERT_TRUE(old_group);
  EXPECT_FALSE(old_group->has_value());
  EXPECT_EQ(
      count(conn(), "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = CAST('g2' AS BLOB)"),
      1);
}

// A missing Welcome or newcomer list writes nothing; only a damaged list fails.
TEST_F(StoreWelcomeTest, InsertWelcomes) {
  exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  struct Row {
    const char* name;
    std::optional<Bytes> welcome;
    std::optional<std::string> added;
    std::int64_t rows;
    const char* error;
  };
  const Row rows[] = {
      {"no welcome", std::nullopt, "[\"a/b\"]", 0, nullptr},
      {"no newcomers", Bytes{1}, std::nullopt, 0, nullptr},
      {"an empty list", Bytes{1}, "[]", 0, nullptr},
      {"two newcomers", Bytes{1}, "[\"a/b\",\"c/d\"]", 2, nullptr},
      {"not a list", Bytes{1}, "{}", 2,
       "store: the key change's list of newcomers in r is damaged: not a list"},
      {"a number in the list", Bytes{1}, "[1]", 2,
       "store: the key change's list of newcomers in r is damaged: a newcomer is not a text"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto done = insert_welcomes(*store_, "r", 4, row.welcome, row.added);
    if (row.error) {
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message(), row.error);
    } else {
      EXPECT_TRUE(done);
    }
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM welcomes"), row.rows);
  }
}

}  // namespace
}  // namespace nolvane::core::store
