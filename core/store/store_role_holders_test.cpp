/*
 * Checks who holds a role in a room once membership has moved on: how the relay's stated holders
 * compare with the device's own count, whom an owner's roles pass to, and whether a signer still
 * holds a role. Room opens a store over a fake group, and Chain supplies signed records. The tests
 * first store roles or records with a member generation, then change the membership, and only then
 * ask. A person who left and came back has a higher generation than the roles and no longer holds
 * them, so that order has to stay.
 */
#include <gtest/gtest.h>

#include "core/records/fingerprint.h"
#include "core/store/db.h"
#include "core/store/people.h"
#include "core/store/role_chain.h"
#include "core/store/roles.h"
#include "core/store/rooms.h"
#include "core/store/store.h"
#include "core/store/test_support.h"

namespace nolvane::core::store {
namespace {

using testing::count;
using testing::exec;
using testing::fake_factory;
using testing::FakeMlsState;
using testing::kTestNowMs;
using testing::TempDir;
using testing::test_key;

// Ids of one repeated digit have a known order, owner, A1, A2, member, which the cases decided by
// the lower id rely on.
const std::string kRoomOwner(32, '0');
const std::string kA1(32, '1');
const std::string kA2(32, '2');
const std::string kMember(32, '3');

// Groups and removals list devices, while roles and generations are kept by person. Each person
// here has one device, named this way.
std::string dev(const std::string& person) { return person + "/d"; }

// A store holding room "r" whose group has `members` (none: no stored group).
struct Room {
  // Failures are thrown because fatal gtest assertions return from the function with no value and
  // can't be used in a constructor. The store is an optional, since it can only be filled once
  // opening has succeeded.
  explicit Room(std::optional<std::vector<std::string>> members) {
    if (members) mls->groups[to_bytes("r")] = MlsGroupView{*members, true};
    auto opened = Store::open_with(dir.path() / "s.db", test_key(), false, fake_factory(mls));
    if (!opened) throw std::runtime_error(opened.error().message());
    store.emplace(std::move(*opened));
    exec(conn(), "INSERT INTO rooms (id, name) VALUES ('r', 'r')");
  }
  Connection& conn() { return store->connection(); }
  // gen is the member generation the roles are stored with; a member whose own generation is
  // higher got it after these roles and does not hold them. A private chat is stored with an empty
  // owner. A failed assertion leaves only this helper, and the calling test goes on.
  void roles(std::vector<std::string> admins, std::int64_t gen, bool private_chat = false) {
    RoomRoles roles;
    roles.owner = private_chat ? "" : kRoomOwner;
    roles.admins = std::move(admins);
    ASSERT_TRUE(put_room_roles(*store, "r", roles, 0, gen));
  }
  void gen(const std::string& person, std::int64_t g) { ASSERT_TRUE(set_member_gen(*store, "r", person, g)); }
  // Names the owner as the adder and leaves the room unconfirmed, so the roles rest on the owner's
  // statement from here on.
  void await_confirmation() {
    exec(conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES ('r', 0, ?1)", {kRoomOwner});
  }
  // Empty when no dispute is noted, otherwise the time it was noted. A failed read throws, so it
  // can't pass for an absent row.
  std::optional<std::int64_t> holders_failed_at() {
    auto at = conn().query_optional<std::int64_t>("SELECT at FROM role_holders_failed WHERE room = 'r'", {},
                                                  [](const Row& r) { return r.integer(0); });
    if (!at) throw std::runtime_error(at.error().message());
    return *at;
  }

  // Members are built in this order and destroyed in reverse: the directory and the fake group
  // exist before the constructor opens the store, and the store goes before the directory does.
  // Keep store last.
  TempDir dir;
  std::shared_ptr<FakeMlsState> mls = std::make_shared<FakeMlsState>();
  std::optional<Store> store;
};

// Signed records of room "r": the owner's opening record naming admin A1,
// and A1's second record.
struct Chain {
  // Needs both keys first, then s0, because s1 links to the hash of its signed text.
  Chain() {
    auto o = crypto::ed25519_generate();
    auto a = crypto::ed25519_generate();
    if (!o || !a) throw std::runtime_error("no keys");
    owner_key = std::move(*o);
    admin_key = std::move(*a);
    records::RoleRecord r0;
    r0.room = "r";
    r0.form = records::RoleRecord::Ordinary{kRoomOwner, {kA1}, {}};
    r0.by = kRoomOwner;
    r0.at = kTestNowMs;
    s0 = sign(owner_key, r0);
    // The same number 0 with a time 7 ms later gives a validly signed record with another text and
    // hash. s1 follows s0 and not this one.
    records::RoleRecord r0b = r0;
    r0b.at = kTestNowMs + 7;
    s0_other = sign(owner_key, r0b);
    records::RoleRecord r1 = r0;
    r1.n = 1;
    r1.prev = records::sha256_hex(std::string_view(s0.record));
    r1.by = kA1;
    r1.at = kTestNowMs + 1;
    s1 = sign(admin_key, r1);
    // Signed just as validly as the others; only its room, q, makes it wrong for room r.
    records::RoleRecord elsewhere = r0;
    elsewhere.room = "q";
    other_room = sign(owner_key, elsewhere);
  }
  static records::SignedRoleRecord sign(const crypto::Ed25519KeyPair& key,
                                        const records::RoleRecord& record) {
    auto s = records::RoleRecord::sign(key, record);
    if (!s) throw std::runtime_error(s.error());
    return *s;
  }
  // Stores the public keys of the two signers. A test that leaves this out, or remembers only the
  // owner, works with unknown keys.
  void know_keys(Store& store) const {
    ASSERT_TRUE(remember_person(store, kRoomOwner, owner_key.public_key, std::nullopt));
    ASSERT_TRUE(remember_person(store, kA1, admin_key.public_key, std::nullopt));
  }

  crypto::Ed25519KeyPair owner_key, admin_key;
  records::SignedRoleRecord s0, s0_other, s1, other_room;
};

// Built from the ids and dev() above. Globals within one source file are initialised in order of
// definition, so this has to stay below them.
const std::vector<std::string> kEveryone = {dev(kRoomOwner), dev(kA1), dev(kA2), dev(kMember)};

TEST(StoreRoleHolders, RelayHoldersAgainstOwnCount) {
  // None expects no dispute row, Kept the earlier row still at time 5, and New a row noted by the
  // check itself.
  enum class After { None, Kept, New };
  struct Case {
    const char* name;
    bool has_roles;
    std::vector<std::string> admins;
    bool readd_a1;    // A1 left the group and came back after the roles were stored
    bool a2_removed;  // the relay reported A2's device removed
    bool awaiting;
    bool failed_before;  // a dispute noted at 5 before
    records::RoleHolders stated;
    After after;
  };
  // Order does not matter but repeats do: A2, A1 equals A1, A2, while A1 twice differs from A1
  // once. The own count leaves out a re-added admin and one whose removal is reported, so a relay
  // that still states them is disputed. Agreement clears an older dispute; without settled roles
  // to compare, an older one is left as it was.
  const Case cases[] = {
      {"same admins in another order",
       true,
       {kA1, kA2},
       false,
       false,
       false,
       true,
       {kRoomOwner, {kA2, kA1}},
       After::None},
      {"an admin counted twice",
       true,
       {kA1},
       false,
       false,
       false,
       false,
       {kRoomOwner, {kA1, kA1}},
       After::New},
      {"another owner", true, {kA1}, false, false, false, false, {kA1, {kA1}}, After::New},
      {"removed and re-added admin still stated",
       true,
       {kA1, kA2},
       true,
       false,
       false,
       false,
       {kRoomOwner, {kA1, kA2}},
       After::New},
      {"removed and re-added admin left out",
       true,
       {kA1, kA2},
       true,
       false,
       false,
       true,
       {kRoomOwner, {kA2}},
       After::None},
      {"pending removal", true, {kA1, kA2}, false, true, false, false, {kRoomOwner, {kA1, kA2}}, After::New},
      {"a second dispute keeps the first time",
       true,
       {kA1},
       false,
       false,
       false,
       true,
       {kRoomOwner, {}},
       After::Kept},
      {"awaiting confirmation", false, {}, false, false, true, true, {kRoomOwner, {}}, After::Kept},
      {"roles unknown", false, {}, false, false, false, true, {kRoomOwner, {}}, After::Kept},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room(kEveryone);
    // Everyone starts at 0, the generation the roles are stored with below, so at first all stated
    // admins hold their roles.
    for (const auto& p : {kRoomOwner, kA1, kA2, kMember}) room.gen(p, 0);
    if (c.has_roles) room.roles(c.admins, 0);
    if (c.readd_a1) {
      // A1 leaves and returns after the roles were stored, which lifts A1's generation above the
      // roles' 0. Done before storing the roles, it would not take A1's role away in the same
      // manner.
      ASSERT_TRUE(update_member_gens(*room.store, "r", kEveryone, {dev(kRoomOwner), dev(kA2), dev(kMember)}));
      ASSERT_TRUE(update_member_gens(*room.store, "r", {dev(kRoomOwner), dev(kA2), dev(kMember)}, kEveryone));
    }
    if (c.a2_removed) {
      // A2 stays in the fake group; the reported removal alone has to take A2 out of the count.
      ASSERT_TRUE(set_room_removals(*room.store, "r", {dev(kA2)}));
    }
    if (c.awaiting) room.await_confirmation();
    if (c.failed_before) {
      ASSERT_TRUE(note_role_holders_failed(*room.store, "r", 5));
    }

    auto done = check_role_holders(*room.store, "r", c.stated);
    ASSERT_TRUE(done) << done.error().message();
    const auto at = room.holders_failed_at();
    switch (c.after) {
      case After::None:
        EXPECT_FALSE(at);
        break;
      case After::Kept:
        EXPECT_EQ(at, std::optional<std::int64_t>(5));
        break;
      case After::New:
        // The check takes no time argument and uses the current clock, so only a lower bound can
        // be tested. An absent row becomes 0 and fails.
        EXPECT_GT(at.value_or(0), kTestNowMs);
        break;
    }
  }
}

TEST(StoreRoleHolders, WhomAnOwnersRolesPassTo) {
  struct Case {
    const char* name;
    std::vector<std::string> members;
    bool private_chat;
    std::vector<std::string> admins;  // the roles' admins; roles stored at generation 1
    std::map<std::string, std::int64_t> gens;
    std::vector<std::string> removed;
    std::optional<std::string> want;
  };
  // Roles are stored at generation 1, so an admin at 2 no longer holds one. Among the holders the
  // lowest generation wins: A2 at 0 before A1 at 1. With no admin left, other members compete: the
  // member at 0 beats A2 at 1. Equal generations go to the lower id, as when A2 is removed and A1
  // and the member are both at 0. A second device of the owner is not another person.
  const Case cases[] = {
      {"the admin with the lower generation",
       kEveryone,
       false,
       {kA1, kA2},
       {{kA1, 1}, {kA2, 0}, {kMember, 0}},
       {},
       kA2},
      {"equal generations: the lower id", kEveryone, false, {kA1, kA2}, {{kA1, 0}, {kA2, 0}}, {}, kA1},
      {"an admin with a row before one without", kEveryone, false, {kA1, kA2}, {{kA2, 1}}, {}, kA2},
      // A1 was removed and added again after the roles were stored.
      {"re-added admin passed over",
       kEveryone,
       false,
       {kA1, kA2},
       {{kA1, 2}, {kA2, 1}, {kMember, 0}},
       {},
       kA2},
      {"no admin holds: the most senior member",
       kEveryone,
       false,
       {kA1},
       {{kA1, 2}, {kA2, 1}, {kMember, 0}},
       {},
       kMember},
      {"admin whose removal is known",
       kEveryone,
       false,
       {kA2},
       {{kA1, 0}, {kA2, 0}, {kMember, 0}},
       {dev(kA2)},
       kA1},
      {"private chat", kEveryone, true, {kRoomOwner, kA1}, {}, {}, std::nullopt},
      {"nobody else", {dev(kRoomOwner), dev(kRoomOwner) + "2"}, false, {}, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room(c.members);
    room.roles(c.admins, 1, c.private_chat);
    // Only the people listed get a row. A missing row differs from 0: A2 at 1 goes before A1
    // without one.
    for (const auto& [person, g] : c.gens) room.gen(person, g);
    ASSERT_TRUE(set_room_removals(*room.store, "r", c.removed));
    // The last argument is the person whose roles pass on, who is never their own heir. No heir is
    // a successful, empty result and not an error.
    auto heir = room_role_holders_checked(*room.store, "r", kRoomOwner);
    ASSERT_TRUE(heir) << heir.error().message();
    EXPECT_EQ(*heir, c.want);
  }
}

TEST(StoreRoleHolders, SignerStillHoldsARole) {
  struct Case {
    const char* name;
    bool stored_group;
    std::vector<std::string> removed;
    bool readd_a1;
    std::string by;
    bool want;
  };
  // A role named in the head is not enough: the signer must also still be in the group, and
  // without a break since the roles were accepted. Without a stored group there is no membership
  // to hold against the signer, so A1 still counts.
  const Case cases[] = {
      {"admin in the room", true, {}, false, kA1, true},
      {"owner in the room", true, {}, false, kRoomOwner, true},
      {"plain member", true, {}, false, kMember, false},
      {"admin removed", true, {dev(kA1)}, false, kA1, false},
      {"admin removed and added again", true, {}, true, kA1, false},
      {"everyone removed", true, kEveryone, false, kRoomOwner, false},
      {"no stored group", false, {}, false, kA1, true},
  };
  // The head is passed in directly and is neither signed nor stored, so the answer depends on its
  // holders, the generations and the group alone.
  records::RoleRecord head;
  head.room = "r";
  head.form = records::RoleRecord::Ordinary{kRoomOwner, {kA1}, {}};
  head.by = kRoomOwner;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Room room(c.stored_group ? std::optional(kEveryone) : std::nullopt);
    for (const auto& p : {kRoomOwner, kA1, kA2, kMember}) room.gen(p, 0);
    // Records that the good roles belong to generation 0. It has to come before the re-add below,
    // which lifts A1 above that generation.
    ASSERT_TRUE(put_role_good(*room.store, "r", 0, "h", 0));
    if (c.readd_a1) {
      ASSERT_TRUE(update_member_gens(*room.store, "r", kEveryone, {dev(kRoomOwner)}));
      ASSERT_TRUE(update_member_gens(*room.store, "r", {dev(kRoomOwner)}, kEveryone));
    }
    ASSERT_TRUE(set_room_removals(*room.store, "r", c.removed));
    auto holds = still_holds_role(*room.store, "r", head, c.by);
    ASSERT_TRUE(holds) << holds.error().message();
    EXPECT_EQ(*holds, c.want);
  }
}

TEST(StoreRoleHolders, AddRoleRecordsSkipsStoredNumbersAndSettles) {
  const Chain chain;
  Room room(kEveryone);
  Store& store = *room.store;
  chain.know_keys(store);
  for (const auto& p : {kRoomOwner, kA1}) room.gen(p, 0);

  // The last argument is the position the records arrived at. It ends up as at_seq of the room's
  // roles, 4 here and 6 after the next page, apart from the record numbers 0 and 1.
  ASSERT_TRUE(add_role_records(store, "r", {chain.s0}, 4));
  EXPECT_EQ(role_good(store, "r")->value_or(RoleGood{}).n, 0);
  EXPECT_EQ(room_roles(store, "r")->value_or(RoomRoles{}).at_seq, 4);

  // Record 0 again with another text: the stored one stays.
  ASSERT_TRUE(add_role_records(store, "r", {chain.s0_other, chain.s1}, 6));
  auto records = role_records(store, "r");
  ASSERT_TRUE(records);
  EXPECT_EQ(*records, (std::vector<records::SignedRoleRecord>{chain.s0, chain.s1}));
  // s1's prev is the hash of s0, so the chain reaches 1 only because the stored s0 was not
  // replaced by the other text.
  EXPECT_EQ(role_good(store, "r")->value_or(RoleGood{}).n, 1);
  EXPECT_EQ(room_roles(store, "r")->value_or(RoomRoles{}).at_seq, 6);

  // One record of another room takes back the whole call.
  exec(room.conn(), "DELETE FROM role_records WHERE n = 1");
  // s1 would be accepted on its own, since its number was just freed. It stands first in the list,
  // so a count of 1 afterwards proves that its insert was undone too.
  auto refused = add_role_records(store, "r", {chain.s1, chain.other_room}, 8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "store: room r received a role record for room q");
  EXPECT_EQ(count(room.conn(), "SELECT count(*) FROM role_records"), 1);
  // The refusal must also close its transaction, or the next write on this connection would run
  // inside it.
  EXPECT_FALSE(room.conn().in_transaction());
}

TEST(StoreRoleHolders, EmptyPageStillSettles) {
  const Chain chain;
  Room room(kEveryone);
  chain.know_keys(*room.store);
  // The single-record call stores without settling, so no good record exists yet. An empty page
  // then settles what is already there.
  ASSERT_TRUE(add_role_record(*room.store, "r", chain.s0));
  EXPECT_FALSE(*role_good(*room.store, "r"));
  ASSERT_TRUE(add_role_records(*room.store, "r", {}, 3));
  EXPECT_TRUE(*role_good(*room.store, "r"));
}

// A relay that states no holders of a room awaiting confirmation is disputed
// once an ordinary record is there to name some.
TEST(StoreRoleHolders, RecheckAfterNewRecords) {
  const Chain chain;
  Room room(kEveryone);
  Store& store = *room.store;
  chain.know_keys(store);
  room.await_confirmation();
  ASSERT_TRUE(recheck_role_chain(store, "r"));
  EXPECT_FALSE(room.holders_failed_at());  // no record yet

  // Written directly because no signed record could carry such text. The recheck succeeds and
  // notes nothing: a record that can't be read names no holders to compare.
  exec(room.conn(), "INSERT INTO role_records (room, n, record, sig) VALUES ('r', 0, 'not a record', '')");
  ASSERT_TRUE(recheck_role_chain(store, "r"));
  EXPECT_FALSE(room.holders_failed_at());  // unreadable newest record

  // Frees number 0 for the signed record.
  exec(room.conn(), "DELETE FROM role_records");
  ASSERT_TRUE(add_role_record(store, "r", chain.s0));
  ASSERT_TRUE(recheck_role_chain(store, "r"));
  // The record now names an owner and an admin while the relay has stated nobody, which counts as
  // a difference.
  EXPECT_TRUE(room.holders_failed_at());

  // A room made here never rests on the adder's word.
  Room own(kEveryone);
  ASSERT_TRUE(add_role_record(*own.store, "r", chain.s0));
  ASSERT_TRUE(recheck_role_chain(*own.store, "r"));
  EXPECT_FALSE(own.holders_failed_at());
}

TEST(StoreRoleHolders, StatedFingerprintsAndWhatAddedDevicesAreTold) {
  const Chain chain;
  Room room(kEveryone);
  Store& store = *room.store;
  for (const auto& p : {kRoomOwner, kA1}) room.gen(p, 0);
  ASSERT_TRUE(remember_person(store, kRoomOwner, chain.owner_key.public_key, std::nullopt));

  // Not yet verified: nothing to tell.
  auto told = verified_role_holders(store, "r");
  ASSERT_TRUE(told);
  EXPECT_FALSE(*told);
  ASSERT_TRUE(add_role_record(store, "r", chain.s0));
  // The answer has three stages: empty while there is no record, an error once a record is stored
  // but not settled, and the holders after settling. A caller has to tell the first two apart.
  told = verified_role_holders(store, "r");
  ASSERT_FALSE(told);
  EXPECT_EQ(told.error().message(), "refused: this room's roles are not known yet");

  ASSERT_TRUE(add_role_records(store, "r", {}, 2));
  told = verified_role_holders(store, "r");
  ASSERT_TRUE(told && *told) << (told ? "none" : told.error().message());
  EXPECT_EQ((*told)->roles.record, chain.s0.record);
  EXPECT_EQ((*told)->holders, (records::RoleHolders{kRoomOwner, {kA1}}));
  // A1's key is not known here, so only the owner's fingerprint is stated.
  EXPECT_EQ((*told)->keys, (std::map<std::string, std::string>{
                               {kRoomOwner, records::key_fingerprint(chain.owner_key.public_key)}}));

  // Statements: only rooms awaiting confirmation count; unreadable ones are passed over.
  for (const char* id : {"p", "q", "s", "t"})
    exec(room.conn(), "INSERT INTO rooms (id, name) VALUES (?1, ?1)", {id});
  // Gives a room a statement for record 3 at time 77, with the awaiting row only on request. Room
  // t gets neither and later shows the case without a statement.
  auto state = [&](const char* id, const char* keys, bool awaiting) {
    if (awaiting)
      exec(room.conn(), "INSERT INTO room_trust (room, confirmed, added_by) VALUES (?1, 0, 'x')", {id});
    exec(room.conn(), "INSERT INTO role_confirm (room, n, hash, at, keys) VALUES (?1, 3, 'h', 77, ?2)",
         {id, keys});
  };
  const std::string keys = "{\"" + kRoomOwner + "\":\"0123456789abcdef0123\"}";
  state("p", keys.c_str(), true);
  state("q", "not json", true);
  state("r", keys.c_str(), false);
  state("s", "{}", true);
  auto stated = stated_fingerprints(store, kRoomOwner);
  ASSERT_TRUE(stated) << stated.error().message();
  // Only p is left: q holds no JSON, r does not await confirmation, and s states no fingerprint
  // for this person. One bad row does not fail the whole query.
  EXPECT_EQ(*stated, (std::vector<std::pair<std::string, std::string>>{{"p", "0123456789abcdef0123"}}));

  ASSERT_TRUE(mark_roles_failed(store, "p"));
  ASSERT_TRUE(mark_roles_failed(store, "t"));  // no statement: 0 at the current time
  // Packs number and time into one value: 3 * 1000 + 77 = 3077, both taken from p's statement.
  EXPECT_EQ(count(room.conn(), "SELECT n * 1000 + at FROM role_failed WHERE room = 'p'"), 3077);
  EXPECT_EQ(count(room.conn(), "SELECT n FROM role_failed WHERE room = 't'"), 0);
  EXPECT_GT(count(room.conn(), "SELECT at FROM role_failed WHERE room = 't'"), kTestNowMs);

  ASSERT_TRUE(set_ready_agents(store, "r", {"b/agent.0123456789ab.d", "a"}, 9));
  ASSERT_TRUE(set_ready_agents(store, "r", {"a"}, 10));
  // The second list is stored as given, with its own time 10; it is not merged with the first,
  // whose other agent is gone.
  EXPECT_EQ(count(room.conn(), "SELECT count(*) FROM agents_ready WHERE agents = '[\"a\"]' AND at = 10"), 1);
}

}  // namespace
}  // namespace nolvane::core::store
