#include "core/rooms/welcome_join.h"

#include <gtest/gtest.h>

#include <map>

#include "base/clock.h"
#include "core/rooms/groups.h"
#include "core/rooms/test_rooms.h"
#include "core/store/db.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/new_room.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"
#include "core/store/welcomes.h"
#include "mls/codec.h"
#include "mls/group.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "mls/welcome.h"
#include "proto/identity.h"

namespace nolvane::core::store {
namespace {

using rooms::testing::kAlicePerson;
using rooms::testing::now_ms;
using testing::count;
using testing::exec;
using testing::TempDir;
using testing::test_key;

constexpr const char* kMePerson = "0123456789abcdef0123456789abcdef";

// Another member's device, holding its groups in memory.
struct Adder {
  mls::Signer signer = *mls::generate_signer();
  std::string identity = std::string(kAlicePerson) + "/desk";

  struct Invite {
    Bytes welcome;
    Bytes commit;
  };
  // A new group `group_id` that adds `key_package` in its first commit
  // after `empty_commits` commits that change nothing.
  Invite invite(std::string_view group_id, const mls::KeyPackage& key_package, int empty_commits = 0) {
    auto created = mls::create_group(to_bytes(group_id), signer, mls::basic_credential(identity), now_ms());
    if (!created) throw std::runtime_error(created.error().text);
    for (int i = 0; i < empty_commits; ++i) {
      auto empty = mls::create_commit(*created, signer, mls::CommitRequest{}, {}, now_ms());
      if (!empty) throw std::runtime_error(empty.error().text);
      auto merged = mls::merge_pending_commit(empty->state);
      if (!merged) throw std::runtime_error(merged.error().text);
      created = std::move(*merged);
    }
    auto commit =
        mls::create_commit(*created, signer, mls::CommitRequest{{}, {key_package}, {}}, {}, now_ms());
    if (!commit || !commit->welcome) throw std::runtime_error("commit");
    keep(group_id, commit->state);
    return {*commit->welcome, commit->commit_message};
  }
  // The group `group_id` made by invite, taking out the device it added
  // and adding `key_package` in its place: the same group, a later epoch.
  Invite invite_again(std::string_view group_id, const mls::KeyPackage& key_package) {
    auto commit =
        mls::create_commit(groups.at(std::string(group_id)), signer,
                           mls::CommitRequest{{mls::LeafIndex{1}}, {key_package}, {}}, {}, now_ms());
    if (!commit || !commit->welcome) throw std::runtime_error("commit");
    keep(group_id, commit->state);
    return {*commit->welcome, commit->commit_message};
  }

  void keep(std::string_view group_id, const mls::GroupState& pending) {
    auto merged = mls::merge_pending_commit(pending);
    if (!merged) throw std::runtime_error(merged.error().text);
    groups.insert_or_assign(std::string(group_id), std::move(*merged));
  }
  std::map<std::string, mls::GroupState> groups;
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

// A room of one's own (added by another device of this person, owned by
// this person) is confirmed once its roles are known; a room a stranger
// added this device to, or one another person owns, waits as before.
TEST_F(StoreWelcomeTest, ARoomOfOnesOwnIsConfirmed) {
  Adder mine{.identity = std::string(kMePerson) + "/desk"};
  struct Row {
    const char* name;
    Adder* adder;
    std::string owner;
    bool confirmed;
  };
  const Row rows[] = {
      {"own device, own room", &mine, kMePerson, true},
      {"own device, another person's room", &mine, kAlicePerson, false},
      {"a stranger's device, their room", &alice_, kAlicePerson, false},
      {"a stranger's device, a room naming this person owner", &alice_, kMePerson, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string room = "own-" + std::to_string(++n);
    auto invite = row.adder->invite("g-" + room, single_use());
    ASSERT_TRUE(
        rooms::join_room_from_welcome(*store_, room, room, invite.welcome, 4, invite.commit, all_vouched_));
    EXPECT_FALSE(*room_confirmed(*store_, room)) << "the roles are not known yet";
    ASSERT_TRUE(put_room_roles(*store_, room, RoomRoles{.owner = row.owner}, 5, std::nullopt));
    EXPECT_EQ(*room_confirmed(*store_, room), row.confirmed);
    EXPECT_EQ(count(conn(), "SELECT count(*) FROM room_trust WHERE room = ?1 AND added_by = ?2",
                    {room, std::string(proto::person_of(row.adder->identity))}),
              1);
  }
}

// Every join from a Welcome must be confirmed again: the group id is the
// adder's word, so a rejoin under the old id proves nothing, whether the
// group goes on at a later epoch or was made anew under that id. Only known
// roles showing the room as one's own, added by one's own device, confirm it.
TEST_F(StoreWelcomeTest, ARejoinKeepsOrMakesTheConfirmation) {
  Adder mine{.identity = std::string(kMePerson) + "/desk"};
  // Another device of Alice's, holding groups of its own: a group it makes
  // under the old id has its own creator and its own epoch chain.
  Adder forger{.identity = std::string(kAlicePerson) + "/other"};
  enum class Rejoin { NewGroup, SameGroupLater, NewGroupUnderOldId };
  struct Row {
    const char* name;
    bool confirmed_before;
    std::string owner;
    Adder* joined_by;
    Adder* rejoined_by;
    Rejoin rejoin;
    bool confirmed_after;
  };
  const Row rows[] = {
      {"a confirmed room rebuilt as a new group", true, kAlicePerson, &alice_, &alice_, Rejoin::NewGroup,
       false},
      // A later epoch under the same id proves no more than the id does.
      {"a confirmed room joined again in its group", true, kAlicePerson, &alice_, &alice_,
       Rejoin::SameGroupLater, false},
      {"a confirmed room joined in a new group under its old id", true, kAlicePerson, &alice_, &forger,
       Rejoin::NewGroupUnderOldId, false},
      {"an unconfirmed room", false, kAlicePerson, &alice_, &alice_, Rejoin::NewGroup, false},
      {"an own room joined again through an own device", false, kMePerson, &alice_, &mine, Rejoin::NewGroup,
       true},
      {"a confirmed own room rebuilt through an own device", true, kMePerson, &alice_, &mine,
       Rejoin::NewGroup, true},
      {"a confirmed own room joined again in its group", true, kMePerson, &mine, &mine,
       Rejoin::SameGroupLater, true},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string room = "again-" + std::to_string(++n);
    const std::string group = "g1-" + room;
    auto first = row.joined_by->invite(group, single_use());
    ASSERT_TRUE(
        rooms::join_room_from_welcome(*store_, room, room, first.welcome, 4, first.commit, all_vouched_));
    ASSERT_TRUE(put_room_roles(*store_, room, RoomRoles{.owner = row.owner}, 5, std::nullopt));
    exec(conn(), "UPDATE room_trust SET confirmed = ?2 WHERE room = ?1",
         {room, std::int64_t{row.confirmed_before}});
    exec(conn(), "UPDATE room_sync SET must_rejoin = 1 WHERE room = ?1", {room});
    Adder::Invite second;
    switch (row.rejoin) {
      case Rejoin::NewGroup:
        second = row.rejoined_by->invite("g2-" + room, single_use());
        break;
      case Rejoin::SameGroupLater:
        second = row.rejoined_by->invite_again(group, single_use());
        break;
      case Rejoin::NewGroupUnderOldId:
        // Moved past the old group's epoch, as a rejoin of the same id needs.
        second = row.rejoined_by->invite(group, single_use(), 1);
        break;
    }
    auto joined =
        rooms::join_room_from_welcome(*store_, room, room, second.welcome, 9, second.commit, all_vouched_);
    ASSERT_TRUE(joined) << joined.error().message();
    EXPECT_EQ(*room_confirmed(*store_, room), row.confirmed_after);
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

// The adding key change must be the very commit that made the Welcome, by
// the member who made it; a rejoin must move past the old epoch; and when
// any of that, or the last write, fails, the room keeps its old group. (A
// Welcome whose maker holds no leaf is already turned down by the MLS layer,
// which checks the GroupInfo's signature with the maker's leaf.)
TEST_F(StoreWelcomeTest, RefusedRejoinsKeepTheOldGroup) {
  auto first = alice_.invite("g", single_use());
  ASSERT_TRUE(rooms::join_room_from_welcome(*store_, "r", "r", first.welcome, 4, first.commit, all_vouched_));
  exec(conn(), "UPDATE room_sync SET must_rejoin = 1 WHERE room = 'r'");

  // A group `group_id` made afresh by Alice, adding `kp`; also the state
  // the commit came from and the epoch after it.
  struct Made {
    Bytes welcome, commit;
    mls::GroupState before, after;
  };
  auto make = [&](std::string_view group_id, const mls::KeyPackage& kp) {
    auto created = mls::create_group(to_bytes(group_id), alice_.signer,
                                     mls::basic_credential(alice_.identity), now_ms());
    auto commit = mls::create_commit(*created, alice_.signer, mls::CommitRequest{{}, {kp}, {}}, {}, now_ms());
    auto after = mls::merge_pending_commit(commit->state);
    if (!after) throw std::runtime_error(after.error().text);
    return Made{*commit->welcome, commit->commit_message, std::move(*created), std::move(*after)};
  };
  auto with_sender = [](const Bytes& commit, mls::Sender sender) {
    auto message = *mls::decode<mls::MlsMessage>(commit, "MLSMessage");
    auto& pub = std::get<mls::PublicMessage>(message.message);
    pub.content.sender = sender;
    if (sender.sender_type != mls::SenderType::kMember) pub.membership_tag.clear();
    return mls::encode(message);
  };
  struct Row {
    const char* name;
    mls::KeyPackage kp;
    Bytes welcome;
    Bytes commit;
    std::string error;
  };
  std::vector<Row> rows;
  {
    const mls::KeyPackage kp = single_use();
    Made m = make("g-private", kp);
    auto app = mls::create_application_message(m.after, alice_.signer, to_bytes("hello"));
    rows.push_back({"a PrivateMessage of the group as the adding change", kp, m.welcome, app->message,
                    "store: the Welcome does not continue room r as its server holds it"});
  }
  {
    const mls::KeyPackage kp = single_use();
    Made m = make("g-fork", kp);
    // Another commit of the same epoch: same group, another confirmation tag.
    auto fork = mls::create_commit(m.before, alice_.signer, mls::CommitRequest{}, {}, now_ms());
    rows.push_back({"another commit of the same epoch", kp, m.welcome, fork->commit_message,
                    "store: the Welcome does not continue room r as its server holds it"});
  }
  {
    const mls::KeyPackage kp = single_use();
    Made m = make("g-new-member", kp);
    rows.push_back({"a commit by no member", kp, m.welcome,
                    with_sender(m.commit, mls::Sender{mls::SenderType::kNewMemberCommit, {}, 0}),
                    "store: the key change that added this device to room r names no member sender; cannot "
                    "say who added the room"});
  }
  {
    const mls::KeyPackage kp = single_use();
    Made m = make("g-other-sender", kp);
    rows.push_back({"a commit naming this device's leaf as its sender", kp, m.welcome,
                    with_sender(m.commit, mls::Sender::member(mls::LeafIndex{1})),
                    "store: the key change that added this device to room r names another sender than the "
                    "member who made its Welcome"});
  }
  {
    // The same group id made again: its epoch 1 is not past the old epoch 1.
    const mls::KeyPackage kp = single_use();
    Made m = make("g", kp);
    rows.push_back({"a rejoin that does not lead past the old epoch", kp, m.welcome, m.commit,
                    "store: joining r again must lead to a later epoch than 1"});
  }
  {
    const mls::KeyPackage kp = single_use();
    Made m = make("g-last-write", kp);
    rows.push_back({"the last write fails", kp, m.welcome, m.commit, "store: disk full"});
  }

  const std::int64_t rows_before = room_rows();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const bool last_write = row.error == "store: disk full";
    if (last_write) {
      exec(conn(),
           "CREATE TEMP TRIGGER full_on_insert BEFORE INSERT ON room_member_gen BEGIN SELECT RAISE(ABORT, "
           "'disk full'); END");
      exec(conn(),
           "CREATE TEMP TRIGGER full_on_update BEFORE UPDATE ON room_member_gen BEGIN SELECT RAISE(ABORT, "
           "'disk full'); END");
    }
    auto joined = rooms::join_room_from_welcome(*store_, "r", "r", row.welcome, 9, row.commit, all_vouched_);
    if (last_write) {
      exec(conn(), "DROP TRIGGER full_on_insert");
      exec(conn(), "DROP TRIGGER full_on_update");
    }
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message(), row.error);
    auto epoch = rooms::room_group_epoch(*store_, "r");
    ASSERT_TRUE(epoch) << epoch.error().message();
    EXPECT_EQ(*epoch, 1u);
    EXPECT_EQ(
        count(conn(), "SELECT count(*) FROM room_groups WHERE room = 'r' AND group_id = CAST('g' AS BLOB)"),
        1);
    EXPECT_EQ(count(conn(), "SELECT next_seq FROM room_sync WHERE room = 'r' AND must_rejoin = 1"), 4);
    EXPECT_EQ(room_rows(), rows_before);
    EXPECT_TRUE(package_stored(row.kp));
  }
  // The last Welcome still joins once nothing stands in its way.
  auto joined = rooms::join_room_from_welcome(*store_, "r", "r", rows.back().welcome, 9, rows.back().commit,
                                              all_vouched_);
  ASSERT_TRUE(joined) << joined.error().message();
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
  ASSERT_TRUE(insert_new_room(*store_, "r", "r", RoomRoles{.owner = std::string(32, 'a')}));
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
