/*
 * Runs the sealing calls against a real store whose room r1 is owned by person a, and judges them
 * by what stays behind in the database. Row counts and whole group states are taken before a call
 * and compared afterwards, which shows whether a refusal or a trial left a trace. Messages mostly
 * go through `queue`, which supplies the transaction the sealing code expects from its caller. Key
 * changes are called directly and followed through staging, merging and dropping.
 */
#include "core/rooms/seal.h"

#include <gtest/gtest.h>

#include "core/rooms/groups.h"
#include "core/rooms/test_rooms.h"
#include "core/store/roles.h"
#include "mls/codec.h"
#include "mls/messages.h"

namespace nolvane::core::rooms {
namespace {

using testing::count_rows;
using testing::key_package_of;
using testing::make_room;
using testing::now_ms;
using testing::open_store;
using testing::person_id;
using testing::TempDir;

records::MessageContent post(std::string id, std::string text, std::vector<records::Mention> mentions = {}) {
  return records::MessageContent{
      records::MessageContent::Post{std::move(id), std::move(text), {}, {}, std::move(mentions), {}}};
}

// Every row a room message can leave behind.
std::int64_t room_rows(store::Store& store) {
  // The last term counts a changed message a second time, so an edit or delete made in place shows
  // up although no row is added. An untouched post adds 1 to the messages part of the sum, and the
  // same row with deleted = 1 adds 2.
  return count_rows(store,
                    "SELECT (SELECT count(*) FROM messages) + (SELECT count(*) FROM search) + "
                    "(SELECT count(*) FROM mentions) + (SELECT count(*) FROM reactions) + "
                    "(SELECT count(*) FROM seen) + (SELECT count(*) FROM resumes) + "
                    "(SELECT count(*) FROM room_names) + (SELECT count(*) FROM agent_providers) + "
                    "(SELECT count(*) FROM profiles) + (SELECT count(*) FROM profile_notes) + "
                    "(SELECT count(*) FROM messages WHERE deleted = 1 OR first_text IS NOT NULL)");
}

class SealTest : public ::testing::Test {
 protected:
  // The owner role names the person without a device, while the store is opened under the full
  // "/desk" identity.
  SealTest() : a_(open_store(dir_, "a", a_id_)) {
    store::RoomRoles roles;
    roles.owner = person_id('a');
    make_room(a_, "r1", roles);
  }

  // As the queueing caller: one transaction, rolled back on failure.
  expected<Bytes, StoreError> queue(const records::MessageContent& content) {
    auto tx = store::Transaction::begin(a_.connection());
    if (!tx) return unexpected(tx.error());
    // A failure returns from here before the commit, so `tx` is destroyed uncommitted and the
    // ratchet step saved by the seal is undone with it.
    NV_TRY(Bytes sealed, seal_message_checked(a_, "r1", content, now_ms()));
    NV_TRY_VOID(tx->commit());
    return sealed;
  }
  mls::GroupState group() { return *open_room_group_of(a_, "r1"); }

  TempDir dir_;
  std::string a_id_ = person_id('a') + "/desk";
  // Has to stay below `dir_` and `a_id_`: members are initialised in declaration order and the
  // constructor opens this store from both. It is also destroyed before the directory.
  store::Store a_;
};

TEST_F(SealTest, PostIsStoredAtOnceAndARefusedOneLeavesNeitherRowNorRatchetStep) {
  auto sealed = queue(post("p1", "hello"));
  ASSERT_TRUE(sealed) << sealed.error().message();
  auto message = mls::decode<mls::MlsMessage>(*sealed, "MLSMessage");
  ASSERT_TRUE(message);
  EXPECT_EQ(message->wire_format(), mls::WireFormat::kPrivateMessage);
  EXPECT_EQ(count_rows(a_, "SELECT count(*) FROM messages WHERE id = 'p1' AND author = ?1", {a_id_}), 1);

  const mls::GroupState before = group();
  const std::int64_t rows = room_rows(a_);
  // The fields of this post are well formed, so it is encoded and sealed, and only the check
  // afterwards refuses the mention. The equal group state below therefore proves that the saved
  // ratchet step was rolled back.
  auto refused =
      queue(post("p2", "hi", {records::Mention{records::Mention::Agent{person_id('a'), "0123456789ab"}}}));
  ASSERT_FALSE(refused);
  // message() puts the error's kind in front, here "refused: ", while detail() leaves it out.
  EXPECT_EQ(refused.error().message(), "refused: the post mentions " + person_id('a') +
                                           "'s agent 0123456789ab, which is not a member of room r1");
  EXPECT_EQ(room_rows(a_), rows);
  EXPECT_EQ(group(), before);

  // A field that breaks its rule is refused before anything is sealed.
  auto invalid = seal_message_checked(a_, "r1", post("bad id!", "x"), now_ms());
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), StoreError::Kind::Refused);
  EXPECT_TRUE(invalid.error().detail().starts_with("invalid message: ")) << invalid.error().detail();
  EXPECT_EQ(group(), before);
}

TEST_F(SealTest, OtherKindsAreTriedAndLeaveNoRowTypingIsNotTried) {
  ASSERT_TRUE(queue(post("p1", "hello")));
  const std::string agent = person_id('a') + "/agent.0123456789ab.desk";
  struct Row {
    const char* name;
    records::MessageContent content;
    const char* refusal;  // empty when the trial passes
  };
  // The rows share the single post p1 and rely on each trial being undone: the reaction after the
  // delete still meets p1 as it was first stored.
  const Row rows[] = {
      {"edit of the own post", {records::MessageContent::Edit{"e1", "p1", "hello again", {}}}, ""},
      {"edit of a missing post",
       {records::MessageContent::Edit{"e2", "nope", "x", {}}},
       "no post nope in room r1 on this device"},
      {"delete", {records::MessageContent::Delete{"d1", "p1"}}, ""},
      {"react", {records::MessageContent::React{"x1", "p1", "👍"}}, ""},
      {"seen", {records::MessageContent::Seen{"s1", "p1"}}, ""},
      {"resume", {records::MessageContent::Resume{"u1"}}, ""},
      {"rename by the owner", {records::MessageContent::Room{"n1", "Garden", {}, {}}}, ""},
      {"provider of an agent that is not a member",
       {records::MessageContent::Provider{"v1", agent, "anthropic", {}, false}},
       "is not a member of room r1, so its provider is not stated here"},
      {"typing", {records::MessageContent::Typing{"t1"}}, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::int64_t before = room_rows(a_);
    auto sealed = queue(row.content);
    if (row.refusal[0] == '\0') {
      EXPECT_TRUE(sealed) << sealed.error().message();
    } else {
      ASSERT_FALSE(sealed);
      EXPECT_EQ(sealed.error().kind(), StoreError::Kind::Refused);
      EXPECT_TRUE(sealed.error().detail().ends_with(row.refusal)) << sealed.error().detail();
    }
    EXPECT_EQ(room_rows(a_), before);
  }
  // The row sum says nothing about which text p1 holds, so the original wording is checked
  // directly.
  EXPECT_EQ(
      count_rows(a_, "SELECT count(*) FROM messages WHERE id = 'p1' AND text = 'hello' AND deleted = 0"), 1);
}

// The group starts at epoch 0 with a alone. Adding b is staged at epoch 0 and merged into epoch 1;
// the swap of b for c and the removal of b are then staged and dropped, so the epoch ends at 1.
TEST_F(SealTest, KeyChangeWaitsAsThePendingCommitUntilMergedOrDropped) {
  TempDir other_dir;
  const std::string b_id = person_id('b') + "/laptop";
  store::Store b = open_store(other_dir, "b", b_id);

  auto change = seal_room_change(a_, "r1", {key_package_of(b)}, {});
  ASSERT_TRUE(change) << change.error().message();
  ASSERT_TRUE(change->welcome);
  EXPECT_EQ(mls::decode<mls::MlsMessage>(*change->welcome, "MLSMessage")->wire_format(),
            mls::WireFormat::kWelcome);
  EXPECT_EQ(mls::decode<mls::MlsMessage>(change->commit, "MLSMessage")->wire_format(),
            mls::WireFormat::kPublicMessage);
  EXPECT_EQ(*room_pending_newcomers(a_, "r1"), std::vector<std::string>{b_id});
  EXPECT_EQ(change->added, std::vector<std::string>{b_id});
  EXPECT_EQ(*room_group_epoch(a_, "r1"), 0u);

  // One change at a time.
  auto second = seal_room_change(a_, "r1", {key_package_of(b)}, {});
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().detail().starts_with("key change: ")) << second.error().detail();

  // Messages still seal, for the epoch before the change.
  ASSERT_TRUE(seal_room_message(a_, "r1", to_bytes("still here")));
  EXPECT_EQ(*mls::message_epoch(*seal_room_message(a_, "r1", to_bytes("x"))), 0u);

  // Two seals have saved the group since the commit was staged, so this merge also proves that
  // they carried the pending commit along.
  ASSERT_TRUE(apply_own_key_change(a_, "r1"));
  EXPECT_EQ(*room_group_epoch(a_, "r1"), 1u);
  EXPECT_EQ(*room_member_identities(a_, "r1"), (std::vector<std::string>{a_id_, b_id}));
  EXPECT_TRUE(*member_gen(a_, "r1", person_id('b')));
  EXPECT_EQ(apply_own_key_change(a_, "r1").error().message(),
            "store: no key change of this device is pending in r1");

  // Only the added are newcomers, never the removed.
  const std::string c_id = person_id('c') + "/phone";
  store::Store c = open_store(other_dir, "c", c_id);
  auto swap = seal_room_change(a_, "r1", {key_package_of(c)}, {b_id});
  ASSERT_TRUE(swap) << swap.error().message();
  EXPECT_TRUE(swap->welcome);
  EXPECT_EQ(*room_pending_newcomers(a_, "r1"), std::vector<std::string>{c_id});
  // The pending swap has to go before the next change can be staged.
  ASSERT_TRUE(discard_own_key_change(a_, "r1"));

  // A change that only removes hands out no Welcome; dropping it keeps the epoch.
  auto removal = seal_room_change(a_, "r1", {}, {b_id});
  ASSERT_TRUE(removal) << removal.error().message();
  EXPECT_FALSE(removal->welcome);
  EXPECT_EQ(*room_pending_newcomers(a_, "r1"), std::vector<std::string>{});
  ASSERT_TRUE(discard_own_key_change(a_, "r1"));
  EXPECT_FALSE(group().pending);
  EXPECT_EQ(group().epoch(), 1u);
  // Comparing the whole state, not just the epoch, shows that a discard with nothing pending
  // alters nothing in the group.
  const mls::GroupState settled = group();
  ASSERT_TRUE(discard_own_key_change(a_, "r1"));
  EXPECT_EQ(group(), settled);
}

TEST_F(SealTest, KeyChangeInputsAreChecked) {
  // A genuine MLS message of the wrong kind, so it gets past decoding and fails on its type,
  // unlike the "nonsense" bytes.
  auto info = mls::group_info_message(group(), rooms::own_signer(a_)->signer);
  struct Row {
    const char* name;
    std::vector<Bytes> key_packages;
    std::vector<std::string> remove;
    std::string error;  // the whole text, or its start when it ends with ": "
  };
  const Row rows[] = {
      {"a GroupInfo in place of a key package", {info}, {}, "store: not a key package"},
      {"bytes that are no MLS message", {to_bytes("nonsense")}, {}, "store: key package: "},
      {"a member that is not there",
       {},
       {person_id('c') + "/desk"},
       "store: " + person_id('c') + "/desk is not in room r1"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto change = seal_room_change(a_, "r1", row.key_packages, row.remove);
    ASSERT_FALSE(change);
    if (row.error.ends_with(": ")) {
      EXPECT_TRUE(change.error().message().starts_with(row.error)) << change.error().message();
    } else {
      EXPECT_EQ(change.error().message(), row.error);
    }
    // Inputs are resolved before the commit is built and saved, so a bad one leaves no pending
    // commit, even without a transaction around the call.
    EXPECT_FALSE(group().pending);
  }
  // Both lists are empty, so the error can only come from loading the group, which happens before
  // the inputs are read.
  EXPECT_EQ(seal_room_change(a_, "nowhere", {}, {}).error().message(),
            "store: the room's MLS group " + std::string("6e6f7768657265") + " is not in this store");
}

}  // namespace
}  // namespace nolvane::core::rooms
