// Room creation, group information, single-use key packages and agent
// vouches, on real stores.
#include "core/rooms/create_room.h"

#include <gtest/gtest.h>

#include "core/rooms/room_log_test_support.h"
#include "core/store/account_key.h"
#include "core/store/identity.h"
#include "core/store/key_packages.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "crypto/ed25519.h"
#include "mls/codec.h"
#include "mls/group_store.h"
#include "mls/key_packages.h"
#include "mls/messages.h"
#include "mls/welcome.h"
#include "proto/texts.h"

namespace nolvane::core::rooms {
namespace {

using namespace testing;

// Every row a room or a group can leave behind.
std::int64_t room_and_group_rows(store::Store& s) {
  // Adds six table counts into one number, so comparing it before and after a call shows a net
  // gain or loss of rows, but not a changed value inside a row.
  return count_rows(s,
                    "SELECT (SELECT count(*) FROM rooms) + (SELECT count(*) FROM room_roles) + "
                    "(SELECT count(*) FROM room_sync) + (SELECT count(*) FROM member_gen) + "
                    "(SELECT count(*) FROM room_groups) + (SELECT count(*) FROM mls_storage)");
}

// Throws instead of using ASSERT_*, which needs a function returning void; the exception still
// fails the running test. The result is a copy because the decoded message is local.
mls::GroupInfo group_info_of(const Bytes& message) {
  auto decoded = mls::decode<mls::MlsMessage>(message, "MLSMessage");
  if (!decoded) throw std::runtime_error(decoded.error().text);
  const auto* info = std::get_if<mls::GroupInfo>(&decoded->message);
  if (info == nullptr) throw std::runtime_error("not a GroupInfo");
  return *info;
}

TEST(CreateRoom, MakesTheRowsAndTheGroupOrNothing) {
  TempDir dir;
  store::Store made = open_store(dir, "made", person_id('a') + "/desk");
  auto bare = store::Store::open(dir.path() / "bare.db", store::testing::test_key(), false);
  ASSERT_TRUE(bare) << bare.error().message();

  struct Row {
    const char* name;
    store::Store* store;
    const char* room;
    const char* error;  // empty: the room is made
  };
  // The order matters: the second case is a duplicate only because the first has already made
  // "kitchen" in the same store.
  const Row rows[] = {
      {"a new room", &made, "kitchen", ""},
      // Taken: the insert fails, before the group step meets the stored group.
      {"the same id again", &made, "kitchen", "store: UNIQUE constraint failed: rooms.id"},
      // No identity: nothing to own the room or sign the group.
      {"a store without an identity", &*bare, "hall", "store: this store has no identity yet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    store::Store& s = *row.store;
    // Taken anew for each case, since by the second one the store already holds the rows of the
    // first.
    const std::int64_t before = room_and_group_rows(s);
    auto info = create_room(s, row.room, "Kitchen table");
    if (*row.error != '\0') {
      ASSERT_FALSE(info);
      EXPECT_EQ(info.error().message(), row.error);
      EXPECT_EQ(room_and_group_rows(s), before);
      continue;
    }
    ASSERT_TRUE(info) << info.error().message();
    const mls::GroupInfo decoded = group_info_of(*info);
    // The group id is the room id byte for byte, so "kitchen" gives seven bytes. A group nobody
    // has changed yet is at epoch 0.
    EXPECT_EQ(decoded.group_context.group_id, to_bytes(row.room));
    EXPECT_EQ(decoded.group_context.epoch, 0u);
    EXPECT_EQ(
        count_rows(s, "SELECT count(*) FROM rooms WHERE id = ?1 AND name = 'Kitchen table'", {row.room}), 1);
    store::RoomRoles owner;
    owner.owner = person_id('a');
    // The star unwraps the expected; the optional inside is compared whole, so a missing roles row
    // would fail here, as would any role beyond the owner.
    EXPECT_EQ(*store::room_roles(s, row.room), std::optional<store::RoomRoles>(owner));
    EXPECT_EQ(*store::member_gen(s, row.room, person_id('a')), std::optional<std::int64_t>(0));
    // The query selects a column, not a count: the 0 is the value of next_seq itself, the starting
    // position of a new room.
    EXPECT_EQ(count_rows(s, "SELECT next_seq FROM room_sync WHERE room = ?1", {row.room}), 0);
    EXPECT_EQ(*store::room_members(s, row.room), (std::vector<std::string>{person_id('a') + "/desk"}));
    // Found by the room id's bytes, with no room_groups row.
    EXPECT_EQ(count_rows(s, "SELECT count(*) FROM room_groups"), 0);
    // The export must leave this total unchanged. Its group context is compared with the one from
    // creation, which shows that both describe the same group in the same state.
    const std::int64_t rows_now = room_and_group_rows(s);
    auto again = room_group_info(s, row.room);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(group_info_of(*again).group_context, decoded.group_context);
    EXPECT_EQ(room_and_group_rows(s), rows_now);
  }
  // A room without a group fails when the group is loaded, and the error gives the group id in
  // hex: the seven bytes of "nowhere" become fourteen digits.
  auto missing = room_group_info(made, "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "store: the room's MLS group " + hex_encode(to_bytes("nowhere")) + " is not in this store");
}

// A room of A and B: a second create_room of its id on either side (A made
// it, B joined it under its room_groups row) fails, and both still seal and
// open each other's messages in the group as it was.
class CreateRoomTaken : public RoomLogTest {
 protected:
  // Hands a peer the next log entry, or nullopt once its cursor reaches the end. With two entries
  // and next at 0, the calls give places 0 and 1, then nullopt. The cursor moves before the entry
  // is handled, so no entry is read twice.
  std::optional<Step> read_next(Peer& peer) override {
    if (peer.next >= static_cast<std::int64_t>(log_.size())) return std::nullopt;
    const std::int64_t place = peer.next++;
    const Entry& entry = log_[static_cast<std::size_t>(place)];
    Step step;
    step.outcome.place = place;
    // An MLS sender does not decrypt its own messages, so an own entry is only marked. An own key
    // change takes effect here, when it is read back at its place in the log, and not when it was
    // sent.
    if (entry.sender == peer.identity) {
      step.outcome.own = true;
      if (entry.key_change) must(apply_own_key_change(peer.s(), kRoom), "apply own key change");
    } else {
      open_entry(peer, place, entry, entry.bytes, step.outcome);
    }
    return step;
  }
};

TEST_F(CreateRoomTaken, TheStoredGroupStillSealsAndOpens) {
  auto package = store::make_key_package(b_->s());
  ASSERT_TRUE(package) << package.error().message();
  add_member(*a_, *b_, *package);
  // Lets both peers catch up with the log first, so the epochs compared below are settled and the
  // later read_all meets just the two posts.
  read_all();
  for (Peer* peer : {a_, b_}) {
    SCOPED_TRACE(peer->identity);
    // Read before the failing call and compared after it: a group made anew would start again at
    // epoch 0.
    const std::uint64_t epoch = *room_group_epoch(peer->s(), kRoom);
    auto again = create_room(peer->s(), kRoom, "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "store: UNIQUE constraint failed: rooms.id");
    EXPECT_EQ(*room_group_epoch(peer->s(), kRoom), epoch);
  }
  // nullopt means the post went through without an error.
  ASSERT_EQ(post(*a_, post_content("p1", "from a")), std::nullopt);
  ASSERT_EQ(post(*b_, post_content("p2", "from b")), std::nullopt);
  auto outcomes = read_all();
  for (Peer* peer : {a_, b_}) {
    SCOPED_TRACE(peer->identity);
    std::int64_t opened = 0;
    for (const Outcome& outcome : outcomes[peer]) {
      EXPECT_TRUE(outcome.own || outcome.received) << outcome.refusal;
      if (outcome.received) ++opened;
    }
    // Of the two posts each peer wrote one and opens the other, so exactly one counts as received.
    // Both ids are still in its messages table, because a peer's own post is stored too.
    EXPECT_EQ(opened, 1);
    EXPECT_EQ(count_rows(peer->s(), "SELECT count(*) FROM messages WHERE id IN ('p1', 'p2')"), 2);
  }
}

// Two packages of one store differ, each files its private keys at once,
// and a join through one uses it up while the other stays.
TEST_F(CreateRoomTaken, SingleUseKeyPackagesServeAJoinAfterTheirCommit) {
  // Both packages are made before either is used, so the store holds two sets of private keys at
  // the same time.
  auto first = store::make_key_package(b_->s());
  auto second = store::make_key_package(b_->s());
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  // Derives the reference under which the store files a package's private keys, so a lookup needs
  // only the public message.
  auto ref_of = [](const Bytes& message) {
    return mls::make_key_package_ref(*mls::read_key_package_message(message));
  };
  // True only if the load succeeds and finds a bundle; a failed load and an absent package both
  // give false.
  auto stored = [&](const Bytes& message) {
    auto bundle = mls::load_key_package(b_->s().mls().storage(), ref_of(message));
    return bundle && bundle->has_value();
  };
  EXPECT_TRUE(stored(*first));
  EXPECT_TRUE(stored(*second));
  // Joins through the later package, so the checks below show that the keys are removed by
  // reference and not by age.
  add_member(*a_, *b_, *second);
  EXPECT_FALSE(stored(*second));
  EXPECT_TRUE(stored(*first));

  auto bare = store::Store::open(dir_.path() / "bare.db", store::testing::test_key(), false);
  ASSERT_TRUE(bare);
  auto none = store::make_key_package(*bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "store: this store has no identity yet");
  // The refused call left no private keys behind.
  EXPECT_EQ(count_rows(*bare, "SELECT count(*) FROM mls_storage"), 0);
}

TEST(VouchForAgent, SignsOnlyForAnAgentIdentity) {
  TempDir dir;
  store::Store s = open_store(dir, "a", person_id('a') + "/desk");
  // No account key: a refusal that comes first shows it never reached the key.
  auto keyless = store::Store::open(dir.path() / "keyless.db", store::testing::test_key(), false);
  ASSERT_TRUE(keyless);
  // A fixed seed of 32 bytes, each 7, gives the same key on every run. Only the public half is
  // needed, since the agent's key is what gets vouched for and signs nothing here.
  const Bytes agent_key = crypto::ed25519_from_seed(Bytes(32, 7)).public_key;
  // The part after the slash decides the case: this one starts with "agent." and is accepted,
  // while plain "desk" is refused as a device.
  const std::string agent = person_id('a') + "/agent.0123456789ab.desk";
  struct Row {
    const char* name;
    store::Store* store;
    std::string identity;
    std::string error;  // empty: a vouch
  };
  const Row rows[] = {
      {"an agent", &s, agent, ""},
      {"a device", &s, person_id('a') + "/desk",
       "store: " + person_id('a') + "/desk is a device, not an agent identity"},
      {"a device on a store without an account key", &*keyless, person_id('a') + "/desk",
       "store: " + person_id('a') + "/desk is a device, not an agent identity"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto vouch = store::vouch_for_agent(*row.store, row.identity, agent_key);
    if (!row.error.empty()) {
      ASSERT_FALSE(vouch);
      EXPECT_EQ(vouch.error().message(), row.error);
      continue;
    }
    ASSERT_TRUE(vouch) << vouch.error().message();
    // An Ed25519 signature is 64 bytes long.
    ASSERT_EQ(vouch->size(), 64u);
    // Two layers come off: the expected of the read, then the optional that is empty when a store
    // has no account key.
    const Bytes account = **store::account_public_key(*row.store);
    EXPECT_TRUE(crypto::ed25519_verify(account, proto::agent_vouch_text(row.identity, agent_key), *vouch));
    // The same signature must not verify over the device text for the same key, so an agent's
    // vouch cannot pass as a device's.
    EXPECT_FALSE(crypto::ed25519_verify(account, proto::device_vouch_text(agent_key), *vouch));
  }
  // Text that does not parse as an identity is refused too; here the error's kind is checked and
  // not its wording.
  auto unparsed = store::vouch_for_agent(s, "not an identity", agent_key);
  ASSERT_FALSE(unparsed);
  EXPECT_EQ(unparsed.error().kind(), store::StoreError::Kind::Invalid);
}

}  // namespace
}  // namespace nolvane::core::rooms
