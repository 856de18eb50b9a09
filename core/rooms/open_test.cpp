/*
 * Drives the opening of another device's room entries with real MLS groups, one store per device.
 * One device seals a message or key change, another opens its bytes through the fixture's
 * savepoint helper, and the test checks the result together with what is left in the rows and the
 * group's epoch. Most tests walk a table whose rows share the same stores, so a refused row has to
 * leave no trace or the next row fails for the wrong reason. A sealed key change stays pending in
 * its sender's store until it is applied or discarded there. The role rules and the byte
 * classifier are also called directly, without opening an entry.
 */
#include "core/rooms/open.h"

#include <gtest/gtest.h>

#include "core/rooms/groups.h"
#include "core/rooms/room_log_test_support.h"
#include "core/rooms/seal.h"
#include "core/rooms/test_rooms.h"
#include "core/rooms/welcome_join.h"
#include "core/store/db.h"
#include "core/store/roles.h"

namespace nolvane::core::rooms {
namespace {

using store::RoomRoles;
using store::StoreError;
using testing::count_rows;
using testing::key_package_of;
using testing::kP;
using testing::open_store;
using testing::person_id;
using testing::post_content;
using testing::TempDir;

const std::string kB = person_id('b');
const std::string kC = person_id('c');
// An identity is the person's id, a slash and the device. Tests use the person alone for roles and
// the whole identity for senders and members.
const std::string kAlice = kP + "/desk";
const std::string kBob = kB + "/desk";

std::string content_json(const records::MessageContent& content) { return *content.to_json(); }

// Throws instead of asserting because gtest's ASSERT macros work only in functions returning void,
// so neither the fixture's constructor nor a helper with a result can use them. gtest reports the
// exception as a failure of the running test.
template <typename T>
T must_get(expected<T, StoreError> value) {
  if (!value) throw std::runtime_error(value.error().message());
  return std::move(*value);
}

// Alice (the owner's device) made room r and added Bob's device; both
// stores hold the room's group at epoch 1.
class OpenTest : public ::testing::Test {
 protected:
  // Only Alice's store makes the room. Bob's gets its group from the Welcome further down.
  OpenTest() : alice_(open_store(dir_, "alice", kAlice)), bob_(open_store(dir_, "bob", kBob)) {
    testing::make_room(alice_, "r", RoomRoles{.owner = kP});
    // Sealing only prepares the change. Alice's group moves from epoch 0 to 1 when she applies it,
    // and without that step her next messages would belong to an epoch Bob never joins.
    const SealedChange change = must_get(seal_room_change(alice_, "r", {key_package_of(bob_)}, {}));
    if (auto merged = apply_own_key_change(alice_, "r"); !merged)
      throw std::runtime_error(merged.error().message());
    // Kept past the join because tests also feed the Welcome in as an entry, where it has to be
    // turned away.
    welcome_ = *change.welcome;
    // The callback agrees to every question, so the join never depends on vouching.
    must_get(rooms::join_room_from_welcome(bob_, "r", "r", welcome_, 1, change.commit,
                                           [](std::string_view, BytesView, bool) { return true; }));
  }

  // As the entry application: a savepoint, rolled back on any error.
  expected<Received, StoreError> open(store::Store& store, BytesView bytes, std::string_view sender,
                                      bool sender_is_agent = false,
                                      std::optional<std::string_view> expected_id = {},
                                      std::string_view received_id = "r:5", bool vouched = true) {
    // An error returns without commit, so the savepoint ends uncommitted and both rows and MLS
    // state go back. Tests rely on this to open the same bytes a second time.
    auto step = store::Savepoint::begin(store.connection(), "entry");
    if (!step) return unexpected(std::move(step).error());
    // The time is fixed at 4000, which is the value the tests look for in sent_at.
    EntryToOpen entry{"r", received_id, expected_id, sender, bytes, sender_is_agent, 4000, false};
    // Gives one answer for every newcomer, whichever device is asked about, so a row is either
    // wholly vouched for or not at all.
    auto got = open_room_message(store, entry, [vouched](const Newcomer&) { return vouched; });
    if (got) {
      auto kept = step->commit();
      if (!kept) return unexpected(std::move(kept).error());
    }
    return got;
  }

  // Takes raw text rather than a content object, so a test can send text that is no valid content.
  // Every call encrypts anew: the same text sealed twice gives two messages that open separately.
  Bytes seal(std::string_view text) { return must_get(seal_room_message(alice_, "r", to_bytes(text))); }

  // Declared before the stores because members are destroyed in reverse order: the stores close
  // before their directory goes.
  TempDir dir_;
  store::Store alice_;
  store::Store bob_;
  Bytes welcome_;
};

// Entries that cannot be taken, each refused with its reason and leaving
// neither a row nor a step of the group behind.
TEST_F(OpenTest, RefusedApplicationEntries) {
  // Carol never joins here. Her store exists to supply a key package that decodes but is no room
  // message.
  store::Store carol = open_store(dir_, "carol", kC + "/desk");
  // Opened once before the table, this message serves twice: it is the replay in the fourth row,
  // and it is the single stored row that every later count expects.
  const Bytes accepted = seal(content_json(post_content("ok1", "first")));
  ASSERT_TRUE(open(bob_, accepted, kAlice));
  struct Row {
    const char* name;
    Bytes bytes;
    std::string sender;
    bool agent;
    std::optional<std::string_view> expected_id;
    std::string error;
    bool exact;
  };
  // The five sealed entries are encrypted while the table is built, before any row is opened.
  // Three of them carry the id m1, which causes no clash because each is refused and stores
  // nothing.
  const Row rows[] = {
      {"garbage bytes", Bytes{1, 2, 3}, kAlice, false, {}, "not an MLS message: ", false},
      {"a Welcome", welcome_, kAlice, false, {}, "not a room message: ", false},
      {"a key package", key_package_of(carol), kAlice, false, {}, "not a room message: ", false},
      {"a message already opened", accepted, kAlice, false, {}, "does not check out: ", false},
      // Another device of the same person: the key decides, not the relay.
      {"a sender the credential does not name",
       seal(content_json(post_content("m1", "x"))),
       kP + "/laptop",
       false,
       {},
       "sent by " + kAlice + ", but the server says " + kP + "/laptop",
       true},
      {"the entry names an agent",
       seal(content_json(post_content("m1", "x"))),
       kAlice,
       true,
       {},
       "the entry names an agent but its key is a person",
       true},
      {"content that is no JSON", seal("not json"), kAlice, false, {}, "malformed message: ", false},
      {"content breaking a field rule",
       seal(R"({"id":"bad id!","kind":"post","text":"x","v":1})"),
       kAlice,
       false,
       {},
       "invalid message: ",
       false},
      {"another id than expected", seal(content_json(post_content("m1", "x"))), kAlice, false, "m2",
       "the message's id m1 does not match the id it was received under (m2)", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = open(bob_, row.bytes, row.sender, row.agent, row.expected_id);
    ASSERT_FALSE(got);
    // The kind matters as much as the text: Refused lets the reader skip the entry and go on,
    // while another kind would stop the room.
    EXPECT_EQ(got.error().kind(), StoreError::Kind::Refused) << got.error().message();
    // Reasons that end in a colon continue with detail from the failing step, so only their start
    // is compared.
    if (row.exact) {
      EXPECT_EQ(got.error().detail(), row.error);
    } else {
      EXPECT_TRUE(got.error().detail().starts_with(row.error)) << got.error().detail();
    }
    // The one row is ok1 from before the table. A count of 2 would mean a refused entry had been
    // stored.
    EXPECT_EQ(count_rows(bob_, "SELECT count(*) FROM messages"), 1);
  }
  // The refusals took no ratchet step: the next message still opens.
  auto next = open(bob_, seal(content_json(post_content("m9", "after"))), kAlice, false, "m9");
  // Five sealed messages lie between ok1 and this one, each refused and rolled back, and Bob's
  // group still has to reach the key for the sixth.
  ASSERT_TRUE(next) << next.error().message();
  const auto& message = std::get<Received::Message>(next->value).message;
  EXPECT_EQ(message.author, kAlice);
  EXPECT_EQ(message.text, "after");
  // The entry's time as the helper passes it.
  EXPECT_EQ(message.sent_at, 4000);

  // A room without a stored group is no fault of the entry: it stops the room.
  EntryToOpen elsewhere{"nope", "nope:1", {}, kAlice, accepted, false, 4000, false};
  // Called without the helper, which always names room r.
  auto stopped = open_room_message(bob_, elsewhere, [](const Newcomer&) { return true; });
  ASSERT_FALSE(stopped);
  // The group id is shown in hex: 6e 6f 70 65 are the bytes of "nope". The prefix is "store", not
  // "refused", which tells the caller to stop instead of reading on.
  EXPECT_EQ(stopped.error().message(), "store: the room's MLS group 6e6f7065 is not in this store");
}

// A content of a newer program keeps its place as a placeholder row, once.
TEST_F(OpenTest, ContentsOfNewerProgramsLeavePlaceholders) {
  struct Row {
    const char* name;
    std::string text;
    const char* received_id;
  };
  // Either sign is enough alone: the first row has a known kind with version 2, the second version
  // 1 with a kind this program does not know.
  const Row rows[] = {
      {"a later version", R"({"id":"x1","kind":"post","text":"hi","v":2})", "r:5"},
      {"an unknown kind", R"({"id":"x2","kind":"poll","v":1})", "r:6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = open(bob_, seal(row.text), kAlice, false, {}, row.received_id);
    ASSERT_TRUE(got) << got.error().message();
    // The placeholder goes by the received id, such as r:5, and not by the id x1 inside the
    // content.
    EXPECT_EQ(*got, (Received{Received::NeedsNewer{row.received_id}}));
    // The row keeps who sent it and when, but its text stays empty, so nothing of the content that
    // was not understood is stored as a message.
    EXPECT_EQ(count_rows(bob_,
                         "SELECT count(*) FROM messages WHERE id = ?1 AND room = 'r' AND author = ?2 AND "
                         "author_kind = 'person' AND text = '' AND needs_newer = 1 AND sent_at = 4000 AND "
                         "arrived IS NOT NULL",
                         {row.received_id, kAlice}),
              1);
    // Sealed again instead of replaying the old bytes, which MLS itself would refuse. This way the
    // refusal comes from the placeholder id being taken.
    auto again = open(bob_, seal(row.text), kAlice, false, {}, row.received_id);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              StoreError::refused(std::string("a message with id ") + row.received_id + " is already here"));
  }
}

// Key changes of a plain member (Bob) as the owner's device sees them.
TEST_F(OpenTest, KeyChangesOfAPlainMember) {
  store::Store carol = open_store(dir_, "carol", kC + "/desk");
  store::Store dave = open_store(dir_, "dave", person_id('d') + "/desk");
  // A second device of Alice's person, so adding it brings in no new person.
  store::Store alice_phone = open_store(dir_, "phone", kP + "/phone");
  struct Row {
    const char* name;
    std::vector<Bytes> adds;
    std::vector<std::string> removes;
    bool vouched;
    // Holds the result when the change is taken, or the exact reason when it is refused. The loop
    // below picks its checks by which one is present.
    std::variant<Received, std::string> want;
  };
  // The accepted row has to stay last. It moves Alice to epoch 2 while Bob's own change is never
  // applied, so another commit of his would still belong to epoch 1.
  const Row rows[] = {
      {"a new person",
       {key_package_of(carol)},
       {},
       true,
       std::string("only the room's owner or an admin may add a new person")},
      {"newcomers no account key vouches for, named together",
       {key_package_of(carol), key_package_of(dave)},
       {},
       false,
       "the key change adds " + kC + "/desk, " + person_id('d') +
           "/desk, not vouched for by their account key"},
      {"removing another person",
       {},
       {kAlice},
       true,
       kBob + " may not remove " + kAlice + "; only the room's owner and admins remove others"},
      {"another device of a person in the room",
       {key_package_of(alice_phone)},
       {},
       true,
       Received{Received::KeyChange{{kP + "/phone"}, {}, true}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const SealedChange change = must_get(seal_room_change(bob_, "r", row.adds, row.removes));
    // Read before opening so that a refusal can be shown to leave the group where it was.
    const std::uint64_t epoch = must_get(room_group_epoch(alice_, "r"));
    auto got = open(alice_, change.commit, kBob, false, {}, "r:5", row.vouched);
    if (const auto* error = std::get_if<std::string>(&row.want)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), StoreError::refused(*error));
      EXPECT_EQ(must_get(room_group_epoch(alice_, "r")), epoch);
      // The refused change is still pending in Bob's store. Dropping it lets the next row seal a
      // fresh one from the same epoch.
      ASSERT_TRUE(discard_own_key_change(bob_, "r"));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<Received>(row.want));
      EXPECT_EQ(must_get(room_group_epoch(alice_, "r")), epoch + 1);
      // The phone joined last yet is listed before Bob, so the expected order is not the order of
      // joining.
      EXPECT_EQ(must_get(room_member_identities(alice_, "r")),
                (std::vector<std::string>{kAlice, kP + "/phone", kBob}));
    }
  }
}

// The owner's key change as Bob's device sees it, under the roles Bob knows.
TEST_F(OpenTest, KeyChangeOfTheOwnerUnderTheKnownRoles) {
  store::Store carol = open_store(dir_, "carol", kC + "/desk");
  // One commit serves all three rows. The first two refusals roll Bob's group back to epoch 1,
  // where the same bytes can be opened again, and the row that merges it comes last.
  const SealedChange change = must_get(seal_room_change(alice_, "r", {key_package_of(carol)}, {}));
  struct Row {
    const char* name;
    std::optional<RoomRoles> roles;
    std::variant<Received, std::string> want;
  };
  // The sender, the commit and the vouching are the same throughout, so only the stored roles
  // decide. In the private chat Alice is one of the two people, yet Carol would be a third.
  const Row rows[] = {
      {"roles not known", std::nullopt, std::string("this room's roles are not known yet")},
      {"a private chat", RoomRoles{.owner = "", .admins = {kP, kB}},
       std::string("a private chat holds only its two people")},
      {"a room Alice owns", RoomRoles{.owner = kP}, Received{Received::KeyChange{{kC + "/desk"}, {}, false}}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Clears what an earlier row stored, and for the first row leaves the room with no known roles
    // at all.
    store::testing::exec(bob_.connection(), "DELETE FROM room_roles");
    if (row.roles) {
      ASSERT_TRUE(put_room_roles(bob_, "r", *row.roles, 0, std::nullopt));
    }
    auto got = open(bob_, change.commit, kAlice);
    if (const auto* error = std::get_if<std::string>(&row.want)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), StoreError::refused(*error));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<Received>(row.want));
    }
  }
  EXPECT_EQ(must_get(room_member_identities(bob_, "r")),
            (std::vector<std::string>{kAlice, kBob, kC + "/desk"}));
  // Taking the change also records the newcomer in member_gen, under the person's id and not the
  // device's identity.
  EXPECT_EQ(count_rows(bob_, "SELECT count(*) FROM member_gen WHERE room = 'r' AND person = ?1", {kC}), 1);
  // The relay names another sender than the commit's.
  store::Store dave = open_store(dir_, "dave", person_id('d') + "/desk");
  // Alice catches up with the epoch Bob has just reached. Otherwise her next commit would be for
  // an epoch he has left and would fail before its sender is compared.
  ASSERT_TRUE(apply_own_key_change(alice_, "r"));
  const SealedChange next = must_get(seal_room_change(alice_, "r", {key_package_of(dave)}, {}));
  // Bob is a member of the room, but that does not help: the name given by the relay has to match
  // the key that signed the commit.
  auto wrong = open(bob_, next.commit, kBob);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), StoreError::refused("sent by " + kAlice + ", but the server says " + kBob));
}

// An agent of the owner speaks in the room under its own key, but never
// changes who is in it.
TEST_F(OpenTest, AgentKeys) {
  const std::string agent_id = kP + "/agent.0123456789ab.desk";
  store::Store agent = open_store(dir_, "agent", agent_id);
  // Without stored roles Bob would refuse the change that adds the agent, as roles not known yet.
  ASSERT_TRUE(put_room_roles(bob_, "r", RoomRoles{.owner = kP}, 0, std::nullopt));
  const SealedChange added = must_get(seal_room_change(alice_, "r", {key_package_of(agent)}, {}));
  auto taken = open(bob_, added.commit, kAlice);
  ASSERT_TRUE(taken) << taken.error().message();
  // Applied before the agent joins and speaks, so that Alice, Bob and the agent share the group at
  // epoch 2.
  ASSERT_TRUE(apply_own_key_change(alice_, "r"));
  must_get(rooms::join_room_from_welcome(agent, "r", "r", *added.welcome, 2, added.commit,
                                         [](std::string_view, BytesView, bool) { return true; }));

  const Bytes said =
      must_get(seal_room_message(agent, "r", to_bytes(content_json(post_content("g1", "from the agent")))));
  // Sender and key agree here and only the person-or-agent flag is wrong. The refusal is rolled
  // back, which is why the same bytes open on the next try.
  auto as_person = open(bob_, said, agent_id, false);
  ASSERT_FALSE(as_person);
  EXPECT_EQ(as_person.error(), StoreError::refused("the entry names a person but its key is an agent"));
  auto as_agent = open(bob_, said, agent_id, true);
  ASSERT_TRUE(as_agent) << as_agent.error().message();
  // A post under an agent's key is stored with the Automatic review kind.
  EXPECT_EQ(std::get<Received::Message>(as_agent->value).message.review, store::ReviewKind::Automatic);

  store::Store carol = open_store(dir_, "carol", kC + "/desk");
  // The agent belongs to the room's owner, who could add Carol from a device of their own. The
  // owner's right does not pass to the agent key.
  const SealedChange change = must_get(seal_room_change(agent, "r", {key_package_of(carol)}, {}));
  auto refused = open(bob_, change.commit, agent_id, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), StoreError::refused("an agent key does not change who is in a room"));
}

// Who may add whom, by the roles and the people already in the room.
TEST(CheckKeyChangeRoles, AgentsAndNewPeople) {
  TempDir dir;
  store::Store s = open_store(dir, "s", kP + "/desk");
  const std::string kA = person_id('f');  // an admin
  // The no_agents list names the admin and the plain member on purpose: the same entry blocks
  // agents for kB but not for kA, who holds a role.
  testing::make_room(s, "r", RoomRoles{.owner = kP, .admins = {kA}, .no_agents = {kA, kB}});
  const std::vector<std::string> persons = {kP, kA, kB};
  auto agent_of = [](const std::string& person) { return person + "/agent.0123456789ab.desk"; };
  struct Row {
    const char* name;
    std::string sender;
    std::vector<std::string> added;
    std::variant<bool, std::string> want;
  };
  // A plain false is not a refusal. It says the change is allowed although the sender is neither
  // owner nor admin, as when kB adds another device of kP. Only the rows with a text expect an
  // error.
  const Row rows[] = {
      {"nothing added by a plain member", kB, {}, false},
      {"nothing added by the owner", kP, {}, true},
      {"a device of a person in the room", kB, {kP + "/phone"}, false},
      {"a new person by the admin", kA, {kC + "/desk"}, true},
      {"a new person by a plain member",
       kB,
       {kC + "/desk"},
       std::string("only the room's owner or an admin may add a new person")},
      {"an agent of a person outside the room",
       kP,
       {agent_of(kC)},
       std::string("an agent key needs a person who is already a member of this room")},
      {"an agent of a person without agents",
       kP,
       {agent_of(kB)},
       std::string("an agent key does not change who is in a room")},
      // Holders always may have agents, whatever the list says.
      {"an agent of the admin on the list", kB, {agent_of(kA)}, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // No group or key package is involved: the identities are plain strings, and the store
    // supplies only the room's roles.
    auto got = check_key_change_roles(s, "r", row.sender, row.added, persons);
    if (const auto* error = std::get_if<std::string>(&row.want)) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), StoreError::refused(*error));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, std::get<bool>(row.want));
    }
  }
}

// Classification needs neither the room's group nor a key, because a group message carries its
// epoch unencrypted.
TEST_F(OpenTest, ClassifiesEntryBytes) {
  store::Store carol = open_store(dir_, "carol", kC + "/desk");
  // Left pending, so Alice stays at epoch 1. The commit names the epoch it was made in, not the
  // one it leads to, and the message sealed afterwards in the table shows 1 as well.
  const SealedChange change = must_get(seal_room_change(alice_, "r", {key_package_of(carol)}, {}));
  struct Row {
    const char* name;
    Bytes bytes;
    EntryClass want;
  };
  const Row rows[] = {
      {"empty", {}, {}},
      {"garbage", Bytes{0, 1, 0, 2, 9}, {}},
      {"a key package", key_package_of(carol), {}},
      {"a Welcome", welcome_, {}},
      {"a commit at epoch 1", change.commit, {true, 1}},
      {"an application message at epoch 1", seal("x"), {true, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(classify_mls_entry(row.bytes).group_message, row.want.group_message);
    // The epoch is compared only for group messages, since it has no meaning for other bytes.
    if (row.want.group_message) {
      EXPECT_EQ(classify_mls_entry(row.bytes), row.want);
    }
  }
}

}  // namespace
}  // namespace nolvane::core::rooms
